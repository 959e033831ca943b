// What the forms use of a windowing toolkit: forms built from a table of components, labels,
// buttons, a drop-down list, progress bars, a memo, timers, a context menu, message boxes, file
// dialogs and the message pump. The forms' handlers are written against this alone; one
// implementation per toolkit (qt/ with Qt 6, win32/ with the Win32 API) is linked in.
// Texts and file names are UTF-8 on every system (plat::OpenFile and plat::PathOf take them so).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tk {

enum class TKind { Panel, Label, Button, ComboBox, ProgressBar, Memo };

// Settings of a component beyond its kind (bit flags).
enum TStyle : unsigned {
  stNone = 0,
  stHidden = 1u << 0,      // not shown at creation
  stBold = 1u << 1,        // the form's font in bold
  stAutoSize = 1u << 2,    // a label that keeps its size fitted to its text
  stRetryIcon = 1u << 3,   // a button with the stock retry icon beside its caption
  stCancel = 1u << 4,      // a button with the stock cancel icon, also pressed by Esc
  stLog = 1u << 5,         // memo: black background, fuchsia text, vertical scroll bar, wrapping
  stFaceColour = 1u << 6,  // panel: filled with the form's own background colour
};

// One component of a form. Positions and sizes in pixels at 96 dots per inch, relative to the
// parent (nullptr: the form's client area). Parents come before their children.
struct TComponentRow {
  const char* name;
  TKind kind;
  const char* parent;
  int left, top, width, height;
  const char* text;
  unsigned style;
};

struct TTimerRow {
  const char* name;
  int intervalMs;
  bool enabled;  // running from creation
};

struct TRgb {
  unsigned char r, g, b;
};

struct TFormLayout {
  const char* name;
  const char* caption;
  // Main form: the client area, fixed dialog frame without minimise and maximise.
  // Secondary form: the outer size, frame included, with the default resizable frame.
  bool main;
  int width, height;
  const char* font;  // family, at fontPoints
  int fontPoints;
  bool ownColour;  // background: colour below; else the system's button face
  TRgb colour;
  // The tables (WithTables sets them).
  const TComponentRow* components = nullptr;
  size_t componentCount = 0;
  const char* const* tabOrder = nullptr;  // names, in the order Tab visits them
  size_t tabCount = 0;
  const TTimerRow* timers = nullptr;
  size_t timerCount = 0;
};

class TControl {
 public:
  virtual ~TControl() = default;
  virtual void SetVisible(bool visible) = 0;
  virtual bool Visible() const = 0;  // shown on its form (whether or not the form shows)
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
};

class TPanel : public virtual TControl {};

class TLabel : public virtual TControl {
 public:
  virtual void SetText(const std::string& text) = 0;
  virtual std::string Text() const = 0;
};

class TButton : public virtual TControl {
 public:
  std::function<void()> OnClick;
  // What a click of the user does (nothing while disabled).
  virtual void Click() = 0;
};

class TComboBox : public virtual TControl {
 public:
  virtual void Clear() = 0;
  virtual void Add(const std::string& item) = 0;
  virtual int Count() const = 0;
  virtual std::string Item(int index) const = 0;
  virtual void SetItemIndex(int index) = 0;  // -1: none
  virtual int ItemIndex() const = 0;
  virtual std::string Text() const = 0;  // the selected entry, empty when none
  // What the pointer resting on the entry shows (empty: nothing); Clear() drops them.
  virtual void SetItemTip(int index, const std::string& tip) = 0;
  virtual std::string ItemTip(int index) const = 0;
};

class TProgressBar : public virtual TControl {
 public:
  virtual void SetPosition(int position) = 0;  // range 0 to 100
  virtual int Position() const = 0;
  // Shown on the bar with the percent ("Write 42%") where the toolkit's bar shows text; empty:
  // no text.
  virtual void SetLabel(const std::string& label) = 0;
  static constexpr int Max() { return 100; }
};

class TMemo : public virtual TControl {
 public:
  virtual void Clear() = 0;
  virtual void Append(const std::string& line) = 0;  // one line at the end
  virtual std::string Text() const = 0;              // lines separated by '\n'
};

class TTimer {
 public:
  virtual ~TTimer() = default;
  std::function<void()> OnTimer;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual int Interval() const = 0;
};

struct TMenuItem {
  std::string text;  // empty: a separator
  std::function<void()> run;
  std::function<bool()> enabled;  // asked as the menu opens; empty: always
};

class TForm {
 public:
  virtual ~TForm() = default;
  // Close of the window by the user or by Close(); the window is hidden afterwards.
  std::function<void()> OnClose;

  virtual void Show() = 0;  // the first show centres the form on the screen; raises it
  virtual void Close() = 0;
  virtual bool Visible() const = 0;
  virtual void SetClientSize(int width, int height) = 0;  // at 96 dots per inch

  // Right click or the menu key anywhere on the form offers these entries.
  virtual void SetContextMenu(const std::string& name, std::vector<TMenuItem> items) = 0;

  TControl& Component(const std::string& name) const;
  template <class T>
  T& Get(const std::string& name) const {
    return dynamic_cast<T&>(Component(name));
  }
  TTimer& Timer(const std::string& name) const;

 protected:
  struct TEntry {
    std::string name;
    std::unique_ptr<TControl> control;
  };
  struct TTimerEntry {
    std::string name;
    std::unique_ptr<TTimer> timer;
  };
  std::vector<TEntry> components_;
  std::vector<TTimerEntry> timers_;
};

// Builds the form and its components and timers from the table; hidden until Show().
std::unique_ptr<TForm> MakeForm(const TFormLayout& desc);

// A form's settings with its three tables.
template <size_t C, size_t T, size_t M>
constexpr TFormLayout WithTables(TFormLayout desc, const TComponentRow (&components)[C],
                                 const char* const (&tabOrder)[T], const TTimerRow (&timers)[M]) {
  desc.components = components;
  desc.componentCount = C;
  desc.tabOrder = tabOrder;
  desc.tabCount = T;
  desc.timers = timers;
  desc.timerCount = M;
  return desc;
}

// What a form class of the program is built on: the form made from its table, shown, closed.
class TFormClass {
 public:
  TFormClass(const TFormClass&) = delete;
  TFormClass& operator=(const TFormClass&) = delete;
  TForm& Form() const { return *form_; }
  void Show() { form_->Show(); }
  void Close() { form_->Close(); }

 protected:
  explicit TFormClass(const TFormLayout& desc) : form_(MakeForm(desc)) {}
  ~TFormClass() = default;
  std::unique_ptr<TForm> form_;
};

// Lets the toolkit handle all pending window messages (timers, clicks, painting).
void ProcessMessages();

// Runs the message loop until the main form is closed. Ends asked for from outside are taken
// first (CloseOnEndSignals).
int Run(TForm& main);

// Ends asked for from outside close main as its close button does: SIGTERM (the session's or a
// service manager's end) and SIGHUP (the terminal it was started from closed) where the system
// has them; nothing elsewhere. Run() calls it; a test that runs the loop itself may too.
void CloseOnEndSignals(TForm& main);

// end runs, once, when the program is ended without its loop coming back: the display gone (the
// X connection ends the process through exit()), Windows' end of the session (logoff,
// shutdown). It must stop what runs and free what it holds within a second or two. Empty:
// none. ProgramEnding() runs it now, as those do.
void SetEmergencyEnd(std::function<void()> end);
void ProgramEnding();

// Folder of the program's own executable, without a trailing delimiter.
std::string ApplicationDir();
// The user's home folder (where a file dialog starts when the program's folder is no place for
// the user's files, as /usr/bin).
std::string HomeDir();

// The busy pointer over every window of the program, on or off; the pointer as the system
// shows it (for tests).
void SetBusyCursor(bool busy);
bool BusyCursorShown();

enum class TIcon { Information, Warning, Question };
enum class TButtons { Ok, YesNo, YesNoDefaultNo };  // the last: No is the default button
enum class TAnswer { Ok, Yes, No };

// A modal message box over owner (nullptr: none); the button pressed, No (Ok for a box with
// Ok alone) when it was closed otherwise.
TAnswer ShowMessageBox(TForm* owner, TIcon icon, const std::string& text, TButtons buttons);

struct TFileDialogRequest {
  bool save = false;
  std::string filter;      // "Description|pattern" pairs, '|'-separated; patterns ';'-separated
  std::string initialDir;  // empty: the folder the system chooses
  std::string defaultExt;  // without dot; added to a name typed without extension
  std::string fileName;    // proposed name
};
// Runs the dialog modally; true with the chosen path in fileName (as typed, a name of a file
// that does not exist included; a save never asks about replacing).
bool RunFileDialog(TForm* owner, TFileDialogRequest& desc);

// The application object of the toolkit; exists while any form does.
class TApplication {
 public:
  TApplication(int& argc, char** argv);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tk
