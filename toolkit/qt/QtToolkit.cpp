// The toolkit on Qt 6 Widgets.
#include "QtToolkit.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <cerrno>
#include <map>

#include "system/Signals.h"

namespace {
// Row height of the drop-down list in pixels; TFixedHeightItems answers it whatever the font would
// ask for.
constexpr int kComboItemHeight = 13;
const QColor kLogText(255, 0, 255);
// The frame belongs to the window manager and is only known once the window is mapped, so a
// secondary form's outer size is met by its client area: what a 4-pixel sizing border and a
// 19-pixel caption leave of it.
constexpr int kFrameWidth = 2 * 4;
// Caption plus upper and lower border, 27 in all: an outer size of 400 by 300 leaves a client area
// of 392 by 273.
constexpr int kFrameHeight = 19 + 2 * 4;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The forms are laid out for Verdana and MS Sans Serif; Debian's stand-in takes their place
// wherever they are not installed, whatever the user's fontconfig says.
QFont FormFont(const char* family, int points) {
  if (!QFont::substitutes(family).contains("DejaVu Sans"))
    QFont::insertSubstitution(family, "DejaVu Sans");
  return QFont(family, points);
}

// Changes one role in a copy of the widget's palette and sets the copy, so a second call for
// another role keeps the first colour. The log memo gets its background and its text this way.
void Paint(QWidget* w, QPalette::ColorRole role, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(role, colour);
  w->setPalette(p);
}

class TFixedHeightItems : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The width still comes from the style and the text; only the height is fixed.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kComboItemHeight};
  }
};

// What every component wraps: one widget.
class TQtControl : public virtual tk::TControl {
 public:
  // Borrows the widget, which its Qt parent owns. A form destroys its window, and the widgets with
  // it, before the base class frees these wrappers, so a wrapper's destructor must not touch w_.
  explicit TQtControl(QWidget* w) : w_(w) {}
  QWidget* WidgetOf() const { return w_; }
  void SetVisible(bool visible) override { w_->setVisible(visible); }
  // Asked relative to the window: true on a form that is not shown yet, false for a component
  // inside a hidden panel.
  bool Visible() const override { return w_->isVisibleTo(w_->window()); }
  void SetEnabled(bool enabled) override { w_->setEnabled(enabled); }
  // Also false while a panel around the component is disabled.
  bool Enabled() const override { return w_->isEnabled(); }

 protected:
  QWidget* w_;
};

class TQtPanel : public TQtControl, public tk::TPanel {
 public:
  using TQtControl::TQtControl;
};

class TQtLabel : public TQtControl, public tk::TLabel {
 public:
  TQtLabel(QLabel* l, bool autoSize) : TQtControl(l), label_(l), autoSize_(autoSize) {}
  void SetText(const std::string& text) override {
    label_->setText(Q(text));
    // The size was fixed when the label was made, so a longer text would be cut off without this.
    if (autoSize_) label_->adjustSize();
  }
  std::string Text() const override { return label_->text().toStdString(); }

 private:
  QLabel* label_;
  bool autoSize_;
};

class TQtButton : public TQtControl, public tk::TButton {
 public:
  explicit TQtButton(QPushButton* b) : TQtControl(b), button_(b) {
    // OnClick is looked up at each click, so it can be set or replaced after the form is built.
    // The connection holds this, so the wrapper has to stay at its address.
    QObject::connect(b, &QPushButton::clicked, [this] {
      if (OnClick) OnClick();
    });
  }
  // Goes through Qt's own click, so a disabled button does nothing and an enabled one reaches
  // OnClick by the same signal as the mouse.
  void Click() override { button_->click(); }

 private:
  QPushButton* button_;
};

class TQtComboBox : public TQtControl, public tk::TComboBox {
 public:
  explicit TQtComboBox(QComboBox* c) : TQtControl(c), box_(c) {
    // The box itself shows the selected entry's tip too, not only its drop-down list.
    QObject::connect(c, &QComboBox::currentIndexChanged, c,
                     [c](int i) { c->setToolTip(c->itemData(i, Qt::ToolTipRole).toString()); });
  }
  void Clear() override { box_->clear(); }
  // Qt selects the first entry added to an empty list, so ItemIndex() turns from -1 to 0 without a
  // call of SetItemIndex().
  void Add(const std::string& item) override { box_->addItem(Q(item)); }
  int Count() const override { return box_->count(); }
  std::string Item(int index) const override { return box_->itemText(index).toStdString(); }
  void SetItemIndex(int index) override { box_->setCurrentIndex(index); }
  int ItemIndex() const override { return box_->currentIndex(); }
  std::string Text() const override { return box_->currentText().toStdString(); }
  void SetItemTip(int index, const std::string& tip) override {
    box_->setItemData(index, Q(tip), Qt::ToolTipRole);
    // Setting a tip does not change the index, so the signal above stays silent. An entry that is
    // already selected, such as the first one added, needs its tip put on the box here.
    if (index == box_->currentIndex()) box_->setToolTip(Q(tip));
  }
  std::string ItemTip(int index) const override {
    return box_->itemData(index, Qt::ToolTipRole).toString().toStdString();
  }

 private:
  QComboBox* box_;
};

class TQtProgressBar : public TQtControl, public tk::TProgressBar {
 public:
  explicit TQtProgressBar(QProgressBar* p) : TQtControl(p), bar_(p) {}
  // Qt ignores a value outside the range instead of clamping it: 101 leaves the bar where it was.
  void SetPosition(int position) override { bar_->setValue(position); }
  int Position() const override { return bar_->value(); }
  void SetLabel(const std::string& label) override {
    QString format = Q(label);
    format.replace('%', "%%");
    bar_->setFormat(label.empty() ? QString("%p%") : format + " %p%");
    bar_->setTextVisible(!label.empty());
  }

 private:
  QProgressBar* bar_;
};

class TQtMemo : public TQtControl, public tk::TMemo {
 public:
  explicit TQtMemo(QPlainTextEdit* m) : TQtControl(m), memo_(m) {}
  void Clear() override { memo_->clear(); }
  // Starts a new paragraph, so line needs no line break at its end.
  void Append(const std::string& line) override { memo_->appendPlainText(Q(line)); }
  std::string Text() const override { return memo_->toPlainText().toStdString(); }

 private:
  QPlainTextEdit* memo_;
};

class TQtTimer : public tk::TTimer {
 public:
  // The QTimer is a child of owner and goes with it; this object only borrows it.
  TQtTimer(QObject* owner, const tk::TTimerRow& desc) : timer_(new QTimer(owner)) {
    timer_->setObjectName(desc.name);
    timer_->setInterval(desc.intervalMs);
    QObject::connect(timer_, &QTimer::timeout, [this] {
      // A timer enabled in the table may run before the program has set its handler; such a tick
      // is dropped.
      if (OnTimer) OnTimer();
    });
    if (desc.enabled) timer_->start();
  }
  // Enabling a timer that already runs starts its interval over.
  void SetEnabled(bool enabled) override {
    if (enabled)
      timer_->start();
    else
      timer_->stop();
  }
  bool Enabled() const override { return timer_->isActive(); }
  int Interval() const override { return timer_->interval(); }

 private:
  QTimer* timer_;
};

// The form's own widget: its close and its first show.
class TQtWindow : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Runs while the window is still shown. The handler cannot refuse the close, since the event
    // is accepted whatever it does.
    if (onClose) onClose();
    event->accept();  // hidden; the main form's close ends the message loop
  }
  void showEvent(QShowEvent* event) override {
    // Spontaneous show events come from the window system, as when a minimised window is restored.
    // Neither those nor later calls of Show() centre the form again, so it stays where the user
    // moved it.
    if (!shownOnce_ && !event->spontaneous()) {
      shownOnce_ = true;
      // move() places the frame, whose size is known once the window system has one.
      const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
      if (s) {
        // In an available area of 1920 by 1040 at the origin, a frame of 400 by 300 goes to 760,
        // 370. The available area leaves out task bars and panels.
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
      }
    }
    QWidget::showEvent(event);
  }

 private:
  bool shownOnce_ = false;
};

tk::TForm* endTarget = nullptr;  // the form SIGTERM and SIGHUP close (CloseOnEndSignals)

// Ties a TForm to its window. The window is the Qt ancestor of the widgets, timers and menus and
// owns them, while the lists in the base class hold the wrappers that Component() and Timer() find
// by name.
class TQtForm : public tk::TForm {
 public:
  explicit TQtForm(const tk::TFormLayout& desc);
  ~TQtForm() override {
    // The target is a bare pointer, so a signal taken after the form has gone must find none. A
    // target that is another form stays.
    if (endTarget == this) endTarget = nullptr;
  }
  QWidget* WidgetOf() const { return window_.get(); }

  void Show() override {
    window_->show();
    // Showing a window that is already visible does nothing, so it is brought to the front and
    // given the focus separately.
    window_->raise();
    window_->activateWindow();
  }
  void Close() override { window_->close(); }
  bool Visible() const override { return window_->isVisible(); }
  // A main form's least and greatest size are both fixed, so a plain resize could not change it;
  // setFixedSize() moves both limits.
  void SetClientSize(int width, int height) override {
    if (main_)
      window_->setFixedSize(width, height);
    else
      window_->resize(width, height);
  }
  void SetContextMenu(const std::string& name, std::vector<tk::TMenuItem> items) override;

 private:
  QWidget* Make(const tk::TComponentRow& c, QWidget* parent, const QFont& font);

  std::unique_ptr<TQtWindow> window_;
  bool main_;
  std::vector<tk::TMenuItem> menuItems_;
};

TQtForm::TQtForm(const tk::TFormLayout& desc) : window_(std::make_unique<TQtWindow>()) {
  main_ = desc.main;
  QWidget* w = window_.get();
  w->setObjectName(desc.name);
  w->setWindowTitle(desc.caption);
  const QFont font = FormFont(desc.font, desc.fontPoints);
  w->setFont(font);
  // Forwards to OnClose as it stands at the moment of closing, so the program may set it after
  // construction.
  window_->onClose = [this] {
    if (OnClose) OnClose();
  };
  if (desc.main) {
    // Fixed dialog frame: title and close button only, never resized.
    w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                      Qt::MSWindowsFixedSizeDialogHint);
    w->setFixedSize(desc.width, desc.height);
  } else {
    w->setWindowFlags(Qt::Window);
    w->resize(desc.width - kFrameWidth, desc.height - kFrameHeight);
    // A secondary window: closing the main window ends the program even while this one shows.
    w->setAttribute(Qt::WA_QuitOnClose, false);
  }
  if (desc.ownColour) {
    Paint(w, QPalette::Window, QColor(desc.colour.r, desc.colour.g, desc.colour.b));
  } else {
    // Takes the system's button face from the palette instead of a colour of its own, so it
    // follows the user's theme.
    w->setBackgroundRole(QPalette::Button);
  }
  w->setAutoFillBackground(true);

  // Finds parents and tab stops by name while the form is built. A parent must stand in an earlier
  // row, or at() throws. Names must be unique: the map would keep the later widget while
  // Component() finds the first.
  std::map<std::string, QWidget*> widgets;
  for (size_t i = 0; i < desc.componentCount; ++i) {
    const tk::TComponentRow& c = desc.components[i];
    QWidget* parent = c.parent ? widgets.at(c.parent) : w;
    widgets[c.name] = Make(c, parent, font);
  }
  // Links neighbours in order: A, B, C gives A to B, then B to C. Written as i + 1 because
  // tabCount - 1 would wrap round for an empty table.
  for (size_t i = 0; i + 1 < desc.tabCount; ++i)
    QWidget::setTabOrder(widgets.at(desc.tabOrder[i]), widgets.at(desc.tabOrder[i + 1]));
  for (size_t i = 0; i < desc.timerCount; ++i)
    timers_.push_back({desc.timers[i].name, std::make_unique<TQtTimer>(w, desc.timers[i])});
}

// Makes the widget and its wrapper by kind, then applies what all kinds share, and answers the
// widget so that later rows can use it as their parent. The order of the shared steps matters for
// labels.
QWidget* TQtForm::Make(const tk::TComponentRow& c, QWidget* parent, const QFont& font) {
  QWidget* made = nullptr;
  std::unique_ptr<tk::TControl> control;
  switch (c.kind) {
    case tk::TKind::Panel: {
      made = new QWidget(parent);
      // A panel without its own fill lets what lies beneath show through. This one takes over its
      // parent's palette and paints itself.
      if (c.style & tk::stFaceColour) {
        made->setPalette(parent->palette());
        made->setAutoFillBackground(true);
      }
      control = std::make_unique<TQtPanel>(made);
      break;
    }
    case tk::TKind::Label: {
      auto* l = new QLabel(parent);
      made = l;
      control = std::make_unique<TQtLabel>(l, (c.style & tk::stAutoSize) != 0);
      break;
    }
    case tk::TKind::Button: {
      auto* b = new QPushButton(parent);
      made = b;
      b->setText(c.text);  // first: a text replaces the button's shortcut with its mnemonic
      if (c.style & tk::stRetryIcon) b->setIcon(b->style()->standardIcon(QStyle::SP_BrowserReload));
      if (c.style & tk::stCancel) {
        b->setIcon(b->style()->standardIcon(QStyle::SP_DialogCancelButton));
        // Esc then acts as a click on the button and so ends in OnClick as well.
        b->setShortcut(QKeySequence(Qt::Key_Escape));
      }
      control = std::make_unique<TQtButton>(b);
      break;
    }
    case tk::TKind::ComboBox: {
      auto* box = new QComboBox(parent);
      made = box;
      box->setEditable(false);
      box->setFrame(false);
      // A combo box does not take ownership of its delegate; as a child of the box it is freed
      // with it.
      box->setItemDelegate(new TFixedHeightItems(box));
      control = std::make_unique<TQtComboBox>(box);
      break;
    }
    case tk::TKind::ProgressBar: {
      auto* bar = new QProgressBar(parent);
      made = bar;
      bar->setRange(0, tk::TProgressBar::Max());
      // A fresh Qt bar stands one below its minimum, so Position() would answer -1 until the first
      // step.
      bar->setValue(0);
      bar->setTextVisible(false);
      control = std::make_unique<TQtProgressBar>(bar);
      break;
    }
    case tk::TKind::Memo: {
      auto* m = new QPlainTextEdit(parent);
      made = m;
      if (c.style & tk::stLog) {
        Paint(m, QPalette::Base, Qt::black);
        Paint(m, QPalette::Text, kLogText);
        m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // Lines wrap at the width of the memo, so there is nothing to scroll sideways.
        m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      }
      m->setFrameStyle(QFrame::Box | QFrame::Plain);
      m->setLineWidth(1);
      m->setReadOnly(false);
      // Tab moves the focus on, so that the tab order is a cycle.
      m->setTabChangesFocus(true);
      control = std::make_unique<TQtMemo>(m);
      break;
    }
  }
  made->setObjectName(c.name);
  made->setGeometry(c.left, c.top, c.width, c.height);
  if (c.style & tk::stBold) {
    QFont bold = font;
    bold.setBold(true);
    made->setFont(bold);
  }
  // Children appear together with their window unless they were hidden explicitly beforehand.
  if (c.style & tk::stHidden) made->hide();
  // Comes after geometry and font: an auto-sized label fits itself to the text in its final font,
  // and setGeometry() would undo an earlier fit. With an empty text the label keeps the size from
  // the table. Of the other kinds, only buttons use their text.
  if (auto* label = dynamic_cast<tk::TLabel*>(control.get()); label && c.text[0] != '\0')
    label->SetText(c.text);
  components_.push_back({c.name, std::move(control)});
  return made;
}

// Builds one menu for the window and connects it to the window and to each memo found on it. Call
// it once per form: a second call would add its handlers beside the first ones.
void TQtForm::SetContextMenu(const std::string& name, std::vector<tk::TMenuItem> items) {
  menuItems_ = std::move(items);
  QWidget* w = window_.get();
  auto* menu = new QMenu(w);
  menu->setObjectName(Q(name));
  std::vector<std::pair<QAction*, std::function<bool()>>> gated;
  for (const tk::TMenuItem& item : menuItems_) {
    if (item.text.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(Q(item.text));
    // The connection keeps its own copy of the function. An entry with a text must have run set,
    // since calling an empty std::function throws.
    const std::function<void()> run = item.run;
    QObject::connect(action, &QAction::triggered, w, [run] { run(); });
    if (item.enabled) gated.emplace_back(action, item.enabled);
  }
  // Holds the list by value, because the menu opens long after this method has returned.
  auto refresh = [gated] {
    for (const auto& [action, enabled] : gated) action->setEnabled(enabled());
  };
  QObject::connect(menu, &QMenu::aboutToShow, w, refresh);

  // Right click or the menu key anywhere on the window. In a memo (the log) Copy and Select All
  // come first: its own editing entries would change the log.
  w->setContextMenuPolicy(Qt::CustomContextMenu);
  // Components that do not handle the request themselves pass it up to the window, so this one
  // connection serves them too.
  QObject::connect(w, &QWidget::customContextMenuRequested, w,
                   [w, menu](const QPoint& pos) { menu->popup(w->mapToGlobal(pos)); });
  for (QPlainTextEdit* memo : w->findChildren<QPlainTextEdit*>()) {
    memo->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(memo, &QWidget::customContextMenuRequested, w,
                     [memo, menu, refresh](const QPoint& pos) {
                       // The form's menu is not opened here, only its entries are borrowed, so its
                       // aboutToShow does not fire and the entries have to be brought up to date
                       // by hand.
                       refresh();
                       auto* both = new QMenu(memo);
                       both->setObjectName("LogMenu");
                       // A new menu is made for each request; without this they would pile up in
                       // the memo until the form goes.
                       both->setAttribute(Qt::WA_DeleteOnClose);
                       QAction* copy = both->addAction("&Copy", memo, &QPlainTextEdit::copy);
                       copy->setEnabled(memo->textCursor().hasSelection());
                       both->addAction("Select &All", memo, &QPlainTextEdit::selectAll);
                       both->addSeparator();
                       // These are the same actions as in the form's menu, not copies: they keep
                       // their handlers and enabled state, and stay with that menu when this one
                       // is deleted.
                       both->addActions(menu->actions());
                       // A scroll area reports the position relative to its viewport, not to its
                       // outer frame.
                       both->popup(memo->viewport()->mapToGlobal(pos));
                     });
  }
}

QString CaptionOf(tk::TIcon icon) {
  switch (icon) {
    case tk::TIcon::Warning:
      return "Warning";
    case tk::TIcon::Question:
      return "Confirm";
    case tk::TIcon::Information:
      break;
  }
  return "Information";
}
}  // namespace

namespace tk {

std::unique_ptr<TForm> MakeForm(const TFormLayout& desc) { return std::make_unique<TQtForm>(desc); }

// Handlers of clicks, timers and even a close can run before this returns, so the caller must be
// ready for its state to change across the call.
void ProcessMessages() { QApplication::processEvents(); }

namespace {
// SIGTERM and SIGHUP reach the loop through a socket pair: a handler may only write.
int endPair[2] = {-1, -1};
QSocketNotifier* endNotifier = nullptr;

void OnEndSignal(int sig) {
  // The signal may interrupt code that is about to read errno, so the handler puts it back.
  const int saved = errno;
  const char c = static_cast<char>(sig);
  // The socket does not block: when it is full the byte is lost, but then unread ones already wait
  // to wake the loop.
  [[maybe_unused]] const ssize_t n = ::write(endPair[1], &c, 1);
  errno = saved;
}

void EndAsked() {
  char c[16];
  // Empties the socket, or the notifier would fire again at once. Several signals read together,
  // up to 16, make one close; their values are not looked at.
  [[maybe_unused]] const ssize_t n = ::read(endPair[0], c, sizeof c);
  // A dialog or a box open over the window would hold the run that asked for it: closed too.
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  if (endTarget) endTarget->Close();
}
}  // namespace

// Each call may name a new target, but the socket pair and the handlers are set up once. If the
// pair cannot be made the signals keep their former effect, and a later call tries again.
void CloseOnEndSignals(TForm& main) {
  endTarget = &main;
  if (endNotifier) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, endPair) != 0) return;
  // The application object must exist by now, as the notifier becomes its child.
  endNotifier = new QSocketNotifier(endPair[0], QSocketNotifier::Read, qApp);
  QObject::connect(endNotifier, &QSocketNotifier::activated, [] { EndAsked(); });
  // Caught last, when there is a socket to write to and a notifier that reads it.
  plat::CatchSignal(SIGTERM, OnEndSignal);
  plat::CatchSignal(SIGHUP, OnEndSignal, true);  // under nohup it outlives the terminal
}

int Run(TForm& main) {
  CloseOnEndSignals(main);
  // Comes back when the last window that counts for quitting has closed; secondary forms were
  // taken out of that count when they were built.
  return QApplication::exec();
}

std::string ApplicationDir() { return QApplication::applicationDirPath().toStdString(); }

std::string HomeDir() { return QFile::encodeName(QDir::homePath()).toStdString(); }

void SetBusyCursor(bool busy) {
  // One override of the program's own: on twice is on, off restores the pointer once.
  static bool on = false;
  if (busy == on) return;
  on = busy;
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

bool BusyCursorShown() {
  // Asks Qt for the override in force, not the flag in SetBusyCursor(), so a test sees the real
  // pointer.
  const QCursor* c = QApplication::overrideCursor();
  return c && c->shape() == Qt::WaitCursor;
}

TAnswer ShowMessageBox(TForm* owner, TIcon icon, const std::string& text, TButtons buttons) {
  const QMessageBox::Icon qicon = icon == TIcon::Warning    ? QMessageBox::Warning
                                  : icon == TIcon::Question ? QMessageBox::Question
                                                            : QMessageBox::Information;
  const QMessageBox::StandardButtons qbuttons =
      buttons == TButtons::Ok ? QMessageBox::Ok : QMessageBox::Yes | QMessageBox::No;
  QMessageBox box(qicon, CaptionOf(icon), Q(text), qbuttons,
                  owner ? tkqt::Widget(*owner) : nullptr);
  if (buttons == TButtons::YesNoDefaultNo) box.setDefaultButton(QMessageBox::No);
  box.setWindowModality(Qt::ApplicationModal);
  // exec() answers the escape button's code when the box is closed by its frame or Escape.
  const int answer = box.exec();
  if (answer == QMessageBox::Yes) return TAnswer::Yes;
  if (answer == QMessageBox::Ok) return TAnswer::Ok;
  return buttons == TButtons::Ok ? TAnswer::Ok : TAnswer::No;
}

// Changes desc only when a file was chosen; after a cancel the proposed name is still there.
bool RunFileDialog(TForm* owner, TFileDialogRequest& desc) {
  QFileDialog dialog(owner ? tkqt::Widget(*owner) : nullptr, QString(), Q(desc.initialDir));
  const QStringList filters = tkqt::NameFilters(desc.filter);
  // With no usable pair in the filter, Qt's own default stays and all files are listed.
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  dialog.setDefaultSuffix(Q(desc.defaultExt));
  // A typed name of a file that does not exist is the caller's to judge (it reports it).
  dialog.setFileMode(QFileDialog::AnyFile);
  if (desc.save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Memory images are replaced without a question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
  }
  if (!desc.fileName.empty()) dialog.selectFile(Q(desc.fileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  // Turns Qt's text into the bytes the system uses for file names.
  desc.fileName = QFile::encodeName(dialog.selectedFiles().first()).toStdString();
  return true;
}

struct TApplication::TImpl {
  QApplication app;
  // Qt keeps referring to argc and argv, so both must outlive the application object. That is why
  // argc is passed by reference all the way: a copy would be gone after the constructor.
  TImpl(int& argc, char** argv) : app(argc, argv) {}
};

TApplication::TApplication(int& argc, char** argv) : impl_(std::make_unique<TImpl>(argc, argv)) {}
// Defined here because unique_ptr can delete TImpl only where the type is complete.
TApplication::~TApplication() = default;

}  // namespace tk

namespace tkqt {
// The cast to a reference throws std::bad_cast for a form that this toolkit did not make.
QWidget* Widget(const tk::TForm& form) { return dynamic_cast<const TQtForm&>(form).WidgetOf(); }
QWidget* Widget(const tk::TControl& control) {
  // TControl is a virtual base, from which static_cast cannot go down; dynamic_cast can.
  return dynamic_cast<const TQtControl&>(control).WidgetOf();
}

// Takes the parts two by two: "Text|*.txt;*.log" becomes "Text (*.txt *.log)", while "All files
// (*.*)|*.*" keeps its description as it is.
QStringList NameFilters(const std::string& filter) {
  QStringList filters;
  const QStringList parts = Q(filter).split('|');
  // A last part without a partner is dropped. An empty filter splits into one empty part and so
  // gives an empty list.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    const QString& text = parts[i];
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    // Qt reads the patterns from the parentheses; most descriptions already carry them.
    if (text.contains('(' + patterns + ')'))
      filters << text;
    else
      filters << text + " (" + patterns + ')';
  }
  return filters;
}
}  // namespace tkqt
