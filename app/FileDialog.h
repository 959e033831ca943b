// Open and save dialogs as settings plus Execute(), so the handlers set them up once and
// run them modally, and tests can answer them without showing anything.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

class TFileDialog {
 public:
  enum class TKind { Open, Save };

  explicit TFileDialog(TKind kind) : Kind(kind) {}
  virtual ~TFileDialog() = default;

  const TKind Kind;
  // "Description|pattern" pairs separated by '|'; patterns of one pair separated by ';'.
  QString Filter;
  QString InitialDir;  // empty: the folder the system chooses
  QString DefaultExt;  // added to a name typed without extension (".bin" or "bin")
  QString Title;       // empty: the system's "Open" / "Save As"
  QString FileName;    // proposed name before, chosen full path after a true Execute()

  // Runs the dialog modally over parent. True with FileName set when the user chose a file,
  // false (FileName untouched) when the dialog was cancelled.
  bool Execute(QWidget* parent = nullptr);

  // Test hook: when set, Execute() asks it instead of showing a dialog. It answers the file
  // name the user would have chosen, or nothing for a cancelled dialog.
  using TAnswer = std::function<std::optional<QString>(const TFileDialog&)>;
  static TAnswer AnswerForTests;

  // The filter in Qt's form: one "Description (*.x *.y)" entry per pair.
  QStringList QtNameFilters() const;
  // name with DefaultExt appended when it has no extension of its own.
  QString WithDefaultExt(const QString& name) const;
};

class TOpenDialog : public TFileDialog {
 public:
  TOpenDialog() : TFileDialog(TKind::Open) {}
};

class TSaveDialog : public TFileDialog {
 public:
  TSaveDialog() : TFileDialog(TKind::Save) {}
};
