// Open and save dialogs as settings plus Execute(), so the handlers set them up once and
// run them modally, and tests can answer them without showing anything.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Toolkit.h"

class TFileDialog {
 public:
  enum class TKind { Open, Save };

  explicit TFileDialog(TKind kind) : Kind(kind) {}
  virtual ~TFileDialog() = default;

  const TKind Kind;
  // "Description|pattern" pairs separated by '|'; patterns of one pair separated by ';'.
  std::string Filter;
  std::string InitialDir;  // empty: the folder the system chooses
  std::string DefaultExt;  // added to a name typed without extension (".bin" or "bin")
  std::string FileName;    // proposed name before, chosen full path after a true Execute()

  // Runs the dialog modally over parent. True with FileName set when the user chose a file,
  // false (FileName untouched) when the dialog was cancelled.
  bool Execute(tk::TForm* parent = nullptr);

  // Test hook: when set, Execute() asks it instead of showing a dialog. It answers the file
  // name the user would have chosen, or nothing for a cancelled dialog.
  using TAnswer = std::function<std::optional<std::string>(const TFileDialog&)>;
  static TAnswer AnswerForTests;

  // name with DefaultExt appended when it has no extension of its own.
  std::string WithDefaultExt(const std::string& name) const;
};

class TOpenDialog : public TFileDialog {
 public:
  TOpenDialog() : TFileDialog(TKind::Open) {}
};

class TSaveDialog : public TFileDialog {
 public:
  TSaveDialog() : TFileDialog(TKind::Save) {}
};
