// The toolkit on the Win32 API: user32 windows and common controls 6 (the manifest asks for
// them), GDI fonts, comdlg32 file dialogs. Positions of the tables are at 96 dots per inch and
// scaled to the screen's setting (the manifest declares the program DPI-aware), fonts included.
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "Toolkit.h"
#include "resource.h"
#include "system/Utf16.h"

namespace {
constexpr wchar_t kFormClass[] = L"QxUpdateForm";
constexpr wchar_t kPanelClass[] = L"QxUpdatePanel";
constexpr int kFirstControlId = 1000;  // below: the dialog codes (IDCANCEL for the Cancel button)
constexpr int kFirstTimerId = 1;
constexpr int kComboDropItems = 8;  // entries shown when the port list drops down
constexpr int kComboItemHeight = 13;
constexpr int kIconSize = 16;
constexpr int kFileNameChars = 32768;
constexpr UINT kMenuFirstCommand = 1;
constexpr UINT kMenuCopy = 0x7F01;  // the log's own entries, before the form's
constexpr UINT kMenuSelectAll = 0x7F02;
constexpr COLORREF kLogBack = RGB(0, 0, 0);
constexpr COLORREF kLogText = RGB(255, 0, 255);
// The window's status when the session's end stopped it: that of qxflash stopped from outside.
constexpr UINT kSessionEndStatus = 130;

int g_dpi = 96;
bool g_busyCursor = false;
bool g_quit = false;
int g_quitCode = 0;

int Scale(int px) { return MulDiv(px, g_dpi, 96); }

// Texts and file names are UTF-8 in the forms and UTF-16 in the wide calls: the ANSI code page
// cannot spell most names of folders.
std::wstring Wide(const std::string& s) { return plat::Utf16Of(s); }
std::string Narrow(const std::wstring& w) { return plat::FromUtf16(w); }

std::wstring WindowText(HWND h) {
  std::wstring w(static_cast<size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
  const int n = GetWindowTextW(h, w.data(), static_cast<int>(w.size()));
  w.resize(static_cast<size_t>(std::max(n, 0)));
  return w;
}

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

class TWinForm;

// Shown on its form: its own visibility and that of every panel up to the form.
bool VisibleToForm(HWND h) {
  for (HWND w = h; w && (GetWindowLongW(w, GWL_STYLE) & WS_CHILD); w = GetParent(w))
    if (!(GetWindowLongW(w, GWL_STYLE) & WS_VISIBLE)) return false;
  return true;
}

class TWinControl : public virtual tk::TControl {
 public:
  explicit TWinControl(HWND h) : h_(h) {}
  HWND Handle() const { return h_; }
  void SetVisible(bool visible) override { ShowWindow(h_, visible ? SW_SHOWNA : SW_HIDE); }
  bool Visible() const override { return VisibleToForm(h_); }
  void SetEnabled(bool enabled) override { EnableWindow(h_, enabled); }
  bool Enabled() const override { return IsWindowEnabled(h_) != FALSE; }
  virtual void Command(WORD /*code*/) {}

 protected:
  HWND h_;
};

class TWinPanel : public TWinControl, public tk::TPanel {
 public:
  using TWinControl::TWinControl;
};

class TWinLabel : public TWinControl, public tk::TLabel {
 public:
  TWinLabel(HWND h, bool autoSize) : TWinControl(h), autoSize_(autoSize) {}
  void SetText(const std::string& text) override {
    const std::wstring w = Wide(text);
    SetWindowTextW(h_, w.c_str());
    if (autoSize_) FitToText(w);
  }
  std::string Text() const override { return Narrow(WindowText(h_)); }

 private:
  void FitToText(const std::wstring& w) {
    HDC dc = GetDC(h_);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(h_, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(h_, dc);
    SetWindowPos(h_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  bool autoSize_;
};

class TWinButton : public TWinControl, public tk::TButton {
 public:
  using TWinControl::TWinControl;
  void Click() override {
    if (Enabled() && OnClick) OnClick();
  }
  void Command(WORD code) override {
    if (code == BN_CLICKED) Click();
  }
};

// The entries' tips: a tooltip on the box that shows the selected entry's.
class TWinComboBox : public TWinControl, public tk::TComboBox {
 public:
  explicit TWinComboBox(HWND h) : TWinControl(h) {
    // Owned by the form, which destroys it with itself.
    tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                           WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, GetAncestor(h, GA_ROOT), nullptr,
                           Instance(), nullptr);
    if (!tip_) return;
    TOOLINFOW ti = Tool();
    ti.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  void Clear() override {
    SendMessageW(h_, CB_RESETCONTENT, 0, 0);
    tips_.clear();
    ShowTip();
  }
  void Add(const std::string& item) override {
    const std::wstring w = Wide(item);
    SendMessageW(h_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
    tips_.emplace_back();
  }
  int Count() const override { return static_cast<int>(SendMessageW(h_, CB_GETCOUNT, 0, 0)); }
  std::string Item(int index) const override {
    const LRESULT n = SendMessageW(h_, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (n == CB_ERR) return {};
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    SendMessageW(h_, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(w.data()));
    w.resize(static_cast<size_t>(n));
    return Narrow(w);
  }
  void SetItemIndex(int index) override {
    SendMessageW(h_, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    ShowTip();
  }
  int ItemIndex() const override { return static_cast<int>(SendMessageW(h_, CB_GETCURSEL, 0, 0)); }
  std::string Text() const override {
    const int i = ItemIndex();
    return i < 0 ? std::string() : Item(i);
  }
  void SetItemTip(int index, const std::string& tip) override {
    if (index < 0 || static_cast<size_t>(index) >= tips_.size()) return;
    tips_[static_cast<size_t>(index)] = tip;
    if (index == ItemIndex()) ShowTip();
  }
  std::string ItemTip(int index) const override {
    return index >= 0 && static_cast<size_t>(index) < tips_.size()
               ? tips_[static_cast<size_t>(index)]
               : std::string();
  }
  void Command(WORD code) override {
    if (code == CBN_SELCHANGE) ShowTip();
  }

 private:
  // The size of the common controls 5 structure: accepted by every version.
  TOOLINFOW Tool() const {
    TOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = GetParent(h_);
    ti.uId = reinterpret_cast<UINT_PTR>(h_);
    return ti;
  }
  void ShowTip() {
    if (!tip_) return;
    std::wstring w = Wide(ItemTip(ItemIndex()));
    TOOLINFOW ti = Tool();
    ti.lpszText = w.data();
    SendMessageW(tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  HWND tip_ = nullptr;
  std::vector<std::string> tips_;
};

class TWinProgressBar : public TWinControl, public tk::TProgressBar {
 public:
  explicit TWinProgressBar(HWND h) : TWinControl(h) {
    SendMessageW(h_, PBM_SETRANGE32, 0, Max());
    SendMessageW(h_, PBM_SETPOS, 0, 0);
  }
  void SetPosition(int position) override {
    SendMessageW(h_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }
  int Position() const override { return static_cast<int>(SendMessageW(h_, PBM_GETPOS, 0, 0)); }
  void SetLabel(const std::string& /*label*/) override {}  // the system's bar shows no text
};

class TWinMemo : public TWinControl, public tk::TMemo {
 public:
  explicit TWinMemo(HWND h) : TWinControl(h) { SendMessageW(h_, EM_SETLIMITTEXT, 0, 0); }
  void Clear() override { SetWindowTextW(h_, L""); }
  void Append(const std::string& line) override {
    std::wstring w = GetWindowTextLengthW(h_) > 0 ? L"\r\n" : L"";
    for (wchar_t c : Wide(line)) {
      if (c == L'\n') w += L'\r';
      if (c != L'\r') w += c;
    }
    const WPARAM end = static_cast<WPARAM>(GetWindowTextLengthW(h_));
    SendMessageW(h_, EM_SETSEL, end, static_cast<LPARAM>(end));
    SendMessageW(h_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(w.c_str()));
    SendMessageW(h_, EM_SCROLLCARET, 0, 0);
  }
  std::string Text() const override {
    std::wstring w = WindowText(h_);
    w.erase(std::remove(w.begin(), w.end(), L'\r'), w.end());
    return Narrow(w);
  }
};

class TWinTimer : public tk::TTimer {
 public:
  TWinTimer(HWND owner, UINT_PTR id, int intervalMs)
      : owner_(owner), id_(id), intervalMs_(intervalMs) {}
  ~TWinTimer() override { SetEnabled(false); }
  void SetEnabled(bool enabled) override {
    // Enabling a running timer starts its interval again, as a toolkit timer does.
    if (enabled)
      SetTimer(owner_, id_, static_cast<UINT>(intervalMs_), nullptr);
    else if (enabled_)
      KillTimer(owner_, id_);
    enabled_ = enabled;
  }
  bool Enabled() const override { return enabled_; }
  int Interval() const override { return intervalMs_; }
  void Tick() {
    if (enabled_ && OnTimer) OnTimer();
  }

 private:
  HWND owner_;
  UINT_PTR id_;
  int intervalMs_;
  bool enabled_ = false;
};

std::vector<TWinForm*> g_forms;

class TWinForm : public tk::TForm {
 public:
  explicit TWinForm(const tk::TFormLayout& desc);
  ~TWinForm() override;
  HWND Handle() const { return hwnd_; }

  void Show() override;
  void Close() override { SendMessageW(hwnd_, WM_CLOSE, 0, 0); }
  bool Visible() const override { return IsWindowVisible(hwnd_) != FALSE; }
  void SetClientSize(int width, int height) override;
  void SetContextMenu(const std::string& name, std::vector<tk::TMenuItem> items) override {
    (void)name;
    menuItems_ = std::move(items);
  }

  LRESULT Handle(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  void PopupMenu(HWND at, LPARAM lp, HWND memo);

 private:
  HWND Make(const tk::TComponentRow& c, HWND parent, int id);
  DWORD Style() const {
    return main_ ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU : WS_OVERLAPPEDWINDOW;
  }
  DWORD ExStyle() const { return (main_ ? WS_EX_DLGMODALFRAME : 0) | WS_EX_CONTROLPARENT; }

  HWND hwnd_ = nullptr;
  bool main_;
  bool shownOnce_ = false;
  HFONT font_ = nullptr;
  HFONT bold_ = nullptr;
  HBRUSH background_ = nullptr;
  HBRUSH logBrush_ = nullptr;
  std::vector<HICON> icons_;
  std::map<int, TWinControl*> byId_;
  std::map<UINT_PTR, TWinTimer*> timersById_;
  std::vector<HWND> memos_;
  HWND firstFocus_ = nullptr;
  std::vector<tk::TMenuItem> menuItems_;
};

// A form's address rides in the window's user data and in the log's subclass data, on 32- and
// 64-bit Windows alike; the procedures are given to Windows as they are, never cast.
static_assert(sizeof(LONG_PTR) >= sizeof(TWinForm*) && sizeof(DWORD_PTR) >= sizeof(TWinForm*));

TWinForm* FormOf(HWND h) {
  return reinterpret_cast<TWinForm*>(GetWindowLongPtrW(h, GWLP_USERDATA));
}

LRESULT CALLBACK FormProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (TWinForm* form = FormOf(h)) return form->Handle(h, msg, wp, lp);
  return DefWindowProcW(h, msg, wp, lp);
}

// The log: Tab moves the focus on instead of into the text, and its context menu holds its own
// entries before the form's.
LRESULT CALLBACK MemoProc(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR /*id*/, DWORD_PTR form) {
  if (msg == WM_GETDLGCODE) {
    LRESULT code = DefSubclassProc(h, msg, wp, lp);
    const MSG* m = reinterpret_cast<const MSG*>(lp);
    if (m && m->message == WM_KEYDOWN && m->wParam == VK_TAB)
      code &= ~(DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
    return code;
  }
  if (msg == WM_CONTEXTMENU) {
    reinterpret_cast<TWinForm*>(form)->PopupMenu(h, lp, h);
    return 0;
  }
  return DefSubclassProc(h, msg, wp, lp);
}

static_assert(std::is_same_v<decltype(&FormProc), WNDPROC>);
static_assert(std::is_same_v<decltype(&MemoProc), SUBCLASSPROC>);

void RegisterClasses() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = FormProc;
  wc.hInstance = Instance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.lpszClassName = kFormClass;
  RegisterClassExW(&wc);
  wc.hIcon = nullptr;
  wc.lpszClassName = kPanelClass;
  RegisterClassExW(&wc);
}

HFONT MakeFont(const char* family, int points, bool bold) {
  return CreateFontW(-MulDiv(points, g_dpi, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                     FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                     DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, Wide(family).c_str());
}

TWinForm::TWinForm(const tk::TFormLayout& desc) : main_(desc.main) {
  font_ = MakeFont(desc.font, desc.fontPoints, false);
  bold_ = MakeFont(desc.font, desc.fontPoints, true);
  // Without a colour of its own: the system's button face (its brush is never deleted).
  if (desc.ownColour)
    background_ = CreateSolidBrush(RGB(desc.colour.r, desc.colour.g, desc.colour.b));
  logBrush_ = CreateSolidBrush(kLogBack);

  RECT r{0, 0, Scale(desc.width), Scale(desc.height)};
  if (main_) AdjustWindowRectEx(&r, Style(), FALSE, ExStyle());
  hwnd_ = CreateWindowExW(ExStyle(), kFormClass, Wide(desc.caption).c_str(), Style(), CW_USEDEFAULT,
                          CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                          Instance(), this);
  if (!hwnd_) throw std::runtime_error("cannot create the window");
  g_forms.push_back(this);

  std::map<std::string, HWND> handles;
  int id = kFirstControlId;
  for (size_t i = 0; i < desc.componentCount; ++i) {
    const tk::TComponentRow& c = desc.components[i];
    const HWND parent = c.parent ? handles.at(c.parent) : hwnd_;
    handles[c.name] = Make(c, parent, (c.style & tk::stCancel) ? IDCANCEL : id++);
  }
  // Tab visits the controls in the window order of their parent: put them in the table's order.
  HWND previous = HWND_TOP;
  for (size_t i = 0; i < desc.tabCount; ++i) {
    const HWND h = handles.at(desc.tabOrder[i]);
    SetWindowLongW(h, GWL_STYLE, GetWindowLongW(h, GWL_STYLE) | WS_TABSTOP);
    SetWindowPos(h, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    previous = h;
    if (i == 0) firstFocus_ = h;
  }
  for (size_t i = 0; i < desc.timerCount; ++i) {
    const UINT_PTR timerId = kFirstTimerId + i;
    auto timer = std::make_unique<TWinTimer>(hwnd_, timerId, desc.timers[i].intervalMs);
    timersById_[timerId] = timer.get();
    if (desc.timers[i].enabled) timer->SetEnabled(true);
    timers_.push_back({desc.timers[i].name, std::move(timer)});
  }
}

HWND TWinForm::Make(const tk::TComponentRow& c, HWND parent, int id) {
  const std::wstring text = Wide(c.text);
  DWORD style = WS_CHILD | ((c.style & tk::stHidden) ? 0 : WS_VISIBLE);
  DWORD exStyle = 0;
  const wchar_t* cls = nullptr;
  int height = Scale(c.height);
  switch (c.kind) {
    case tk::TKind::Panel:
      cls = kPanelClass;
      exStyle = WS_EX_CONTROLPARENT;
      style |= WS_CLIPSIBLINGS;
      break;
    case tk::TKind::Label:
      cls = WC_STATICW;
      style |= SS_LEFT | SS_NOPREFIX;
      break;
    case tk::TKind::Button:
      cls = WC_BUTTONW;
      style |= BS_PUSHBUTTON;
      break;
    case tk::TKind::ComboBox:
      cls = WC_COMBOBOXW;
      style |= CBS_DROPDOWNLIST | WS_VSCROLL;
      height = Scale(c.height) + Scale(kComboItemHeight) * kComboDropItems;  // the list's room
      break;
    case tk::TKind::ProgressBar:
      cls = PROGRESS_CLASSW;
      break;
    case tk::TKind::Memo:
      cls = WC_EDITW;
      style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_BORDER;
      break;
  }
  const HWND h = CreateWindowExW(exStyle, cls, text.c_str(), style, Scale(c.left), Scale(c.top),
                                 Scale(c.width), height, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), Instance(),
                                 c.kind == tk::TKind::Panel ? this : nullptr);
  if (!h) throw std::runtime_error(std::string("cannot create ") + c.name);
  SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>((c.style & tk::stBold) ? bold_ : font_),
               FALSE);

  std::unique_ptr<TWinControl> control;
  switch (c.kind) {
    case tk::TKind::Panel:
      control = std::make_unique<TWinPanel>(h);
      break;
    case tk::TKind::Label: {
      auto label = std::make_unique<TWinLabel>(h, (c.style & tk::stAutoSize) != 0);
      label->SetText(c.text);
      control = std::move(label);
      break;
    }
    case tk::TKind::Button: {
      const int icon = (c.style & tk::stRetryIcon) ? IDI_RETRY
                       : (c.style & tk::stCancel)  ? IDI_CANCEL
                                                   : 0;
      if (icon) {
        // Beside the caption (common controls 6); a program without the resource shows none.
        auto* i = static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(icon), IMAGE_ICON,
                                                Scale(kIconSize), Scale(kIconSize), 0));
        if (i) {
          icons_.push_back(i);
          SendMessageW(h, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(i));
        }
      }
      control = std::make_unique<TWinButton>(h);
      break;
    }
    case tk::TKind::ComboBox:
      SendMessageW(h, CB_SETITEMHEIGHT, 0, Scale(kComboItemHeight));
      control = std::make_unique<TWinComboBox>(h);
      break;
    case tk::TKind::ProgressBar:
      control = std::make_unique<TWinProgressBar>(h);
      break;
    case tk::TKind::Memo:
      SetWindowSubclass(h, MemoProc, 1, reinterpret_cast<DWORD_PTR>(this));
      memos_.push_back(h);
      control = std::make_unique<TWinMemo>(h);
      break;
  }
  byId_[id] = control.get();
  components_.push_back({c.name, std::move(control)});
  return h;
}

TWinForm::~TWinForm() {
  timers_.clear();
  for (HWND memo : memos_) RemoveWindowSubclass(memo, MemoProc, 1);
  // No message reaches this object while it is being taken apart.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
  g_forms.erase(std::remove(g_forms.begin(), g_forms.end(), this), g_forms.end());
  for (HICON i : icons_) DestroyIcon(i);
  DeleteObject(font_);
  DeleteObject(bold_);
  if (background_) DeleteObject(background_);
  DeleteObject(logBrush_);
}

void TWinForm::Show() {
  if (!shownOnce_) {
    shownOnce_ = true;
    RECT work{}, frame{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(hwnd_, &frame);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - w) / 2,
                 work.top + (work.bottom - work.top - h) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  const bool wasVisible = Visible();
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  if (!wasVisible && firstFocus_) SetFocus(firstFocus_);
}

void TWinForm::SetClientSize(int width, int height) {
  RECT r{0, 0, Scale(width), Scale(height)};
  AdjustWindowRectEx(&r, Style(), FALSE, ExStyle());
  SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TWinForm::PopupMenu(HWND at, LPARAM lp, HWND memo) {
  if (menuItems_.empty() && !memo) return;
  POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  if (lp == -1) {  // the menu key: at the control's top left corner
    RECT r{};
    GetWindowRect(at, &r);
    p = {r.left + Scale(4), r.top + Scale(4)};
  }
  HMENU menu = CreatePopupMenu();
  if (memo) {
    DWORD from = 0, to = 0;
    SendMessageW(memo, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    AppendMenuW(menu, MF_STRING | (from != to ? MF_ENABLED : MF_GRAYED), kMenuCopy, L"&Copy");
    AppendMenuW(menu, MF_STRING, kMenuSelectAll, L"Select &All");
    if (!menuItems_.empty()) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  for (size_t i = 0; i < menuItems_.size(); ++i) {
    const tk::TMenuItem& item = menuItems_[i];
    if (item.text.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT enabled = !item.enabled || item.enabled() ? MF_ENABLED : MF_GRAYED;
    AppendMenuW(menu, MF_STRING | enabled, kMenuFirstCommand + i, Wide(item.text).c_str());
  }
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, p.x, p.y, 0, hwnd_, nullptr));
  DestroyMenu(menu);
  if (chosen == kMenuCopy) {
    SendMessageW(memo, WM_COPY, 0, 0);
  } else if (chosen == kMenuSelectAll) {
    SendMessageW(memo, EM_SETSEL, 0, -1);
  } else if (chosen >= kMenuFirstCommand && chosen < kMenuFirstCommand + menuItems_.size()) {
    // A copy: the command may replace the menu.
    const std::function<void()> run = menuItems_[chosen - kMenuFirstCommand].run;
    if (run) run();
  }
}

LRESULT TWinForm::Handle(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: {
      const auto it = byId_.find(LOWORD(wp));
      if (it != byId_.end()) it->second->Command(HIWORD(wp));
      return 0;
    }
    case WM_TIMER: {
      const auto it = timersById_.find(wp);
      if (h == hwnd_ && it != timersById_.end()) {
        it->second->Tick();
        return 0;
      }
      break;
    }
    case WM_ERASEBKGND: {
      RECT r{};
      GetClientRect(h, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r,
               background_ ? background_ : GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(background_ ? background_ : GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT: {
      // Only the log; a drop-down list sends it too for its selection field.
      if (std::find(memos_.begin(), memos_.end(), reinterpret_cast<HWND>(lp)) == memos_.end())
        break;
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, kLogText);
      SetBkColor(dc, kLogBack);
      return reinterpret_cast<LRESULT>(logBrush_);
    }
    case WM_CONTEXTMENU:
      PopupMenu(reinterpret_cast<HWND>(wp), lp, nullptr);
      return 0;
    case WM_SETCURSOR:
      // A child's own procedure asks its parent first: the busy pointer over every control.
      if (g_busyCursor) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_QUERYENDSESSION:
      return TRUE;  // the end is not refused: what runs is stopped at WM_ENDSESSION
    case WM_ENDSESSION:
      // Logoff or shutdown: the process may be ended as soon as this returns, its loop never
      // coming back; the running job is stopped and the port freed first. Then the process ends
      // here, as the session would end it: a run on the stack must not resume on the link that
      // was just freed. FALSE (a cancelled logoff) changes nothing.
      if (wp && h == hwnd_ && main_) {
        tk::ProgramEnding();
        ExitProcess(kSessionEndStatus);
      }
      return 0;
    case WM_CLOSE:
      if (h != hwnd_) break;
      if (OnClose) OnClose();
      ShowWindow(hwnd_, SW_HIDE);
      // The main form's close ends the message loop and with it the program.
      if (main_) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

void Dispatch(MSG& m) {
  // Tab, the arrow keys and Esc as in a dialog, on whichever of the forms has the message.
  const HWND root = GetAncestor(m.hwnd, GA_ROOT);
  for (TWinForm* form : g_forms)
    if (root && form->Handle() == root && IsDialogMessageW(root, &m)) return;
  TranslateMessage(&m);
  DispatchMessageW(&m);
}

std::wstring FilterOf(const std::string& filter) {
  if (filter.empty()) return {};
  std::wstring w = Wide(filter);
  std::replace(w.begin(), w.end(), L'|', L'\0');
  w.push_back(L'\0');
  w.push_back(L'\0');
  return w;
}

HWND OwnerOf(tk::TForm* owner) {
  return owner ? dynamic_cast<TWinForm&>(*owner).Handle() : nullptr;
}
}  // namespace

namespace tk {

std::unique_ptr<TForm> MakeForm(const TFormLayout& desc) {
  return std::make_unique<TWinForm>(desc);
}

void ProcessMessages() {
  MSG m;
  while (!g_quit && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      // Kept for the message loop, which the handler on the stack returns to.
      g_quit = true;
      g_quitCode = static_cast<int>(m.wParam);
      return;
    }
    Dispatch(m);
  }
}

// A window program has no console and Windows no SIGTERM: the session's end comes as
// WM_ENDSESSION to the main window.
void CloseOnEndSignals(TForm& /*main*/) {}

int Run(TForm& /*main*/) {
  MSG m;
  while (!g_quit) {
    const BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == 0) {
      g_quitCode = static_cast<int>(m.wParam);
      break;
    }
    if (got == -1) break;
    Dispatch(m);
  }
  return g_quitCode;
}

std::string ApplicationDir() {
  std::wstring path(kFileNameChars, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  const size_t slash = path.find_last_of(L"\\/");
  return Narrow(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash));
}

std::string HomeDir() {
  std::wstring w(kFileNameChars, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", w.data(), static_cast<DWORD>(w.size()));
  w.resize(n < w.size() ? n : 0);
  return Narrow(w);
}

void SetBusyCursor(bool busy) {
  if (busy == g_busyCursor) return;
  g_busyCursor = busy;
  SetCursor(LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

bool BusyCursorShown() { return g_busyCursor && GetCursor() == LoadCursorW(nullptr, IDC_WAIT); }

TAnswer ShowMessageBox(TForm* owner, TIcon icon, const std::string& text, TButtons buttons) {
  UINT flags = buttons == TButtons::Ok               ? MB_OK
               : buttons == TButtons::YesNoDefaultNo ? MB_YESNO | MB_DEFBUTTON2
                                                     : MB_YESNO;
  const wchar_t* caption = L"Information";
  switch (icon) {
    case TIcon::Information:
      flags |= MB_ICONINFORMATION;
      break;
    case TIcon::Warning:
      flags |= MB_ICONWARNING;
      caption = L"Warning";
      break;
    case TIcon::Question:
      flags |= MB_ICONQUESTION;
      caption = L"Confirm";
      break;
  }
  const int answer = MessageBoxW(OwnerOf(owner), Wide(text).c_str(), caption, flags | MB_TASKMODAL);
  if (answer == IDYES) return TAnswer::Yes;
  if (answer == IDOK) return TAnswer::Ok;
  return buttons == TButtons::Ok ? TAnswer::Ok : TAnswer::No;
}

bool RunFileDialog(TForm* owner, TFileDialogRequest& desc) {
  const std::wstring filter = FilterOf(desc.filter);
  const std::wstring initialDir = Wide(desc.initialDir);
  const std::wstring defaultExt = Wide(desc.defaultExt);
  std::wstring file(kFileNameChars, L'\0');
  const std::wstring proposed = Wide(desc.fileName);
  std::copy_n(proposed.begin(), std::min(proposed.size(), file.size() - 1), file.begin());

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = OwnerOf(owner);
  ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = initialDir.empty() ? nullptr : initialDir.c_str();
  ofn.lpstrDefExt = defaultExt.empty() ? nullptr : defaultExt.c_str();
  // A typed name of a file that does not exist is the caller's to judge (it reports it); a memory
  // image is replaced without a question. The working folder stays where it is.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
  const BOOL chosen = desc.save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
  if (!chosen) return false;
  file.resize(wcslen(file.c_str()));
  desc.fileName = Narrow(file);
  return true;
}

struct TApplication::TImpl {};

TApplication::TApplication(int& /*argc*/, char** /*argv*/) : impl_(std::make_unique<TImpl>()) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  HDC screen = GetDC(nullptr);
  g_dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  if (g_dpi <= 0) g_dpi = 96;
  RegisterClasses();
  g_quit = false;
}

TApplication::~TApplication() = default;

}  // namespace tk
