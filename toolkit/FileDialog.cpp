/*
 * Takes a file name from the test hook or the toolkit's dialog and puts either through the same
 * extension and full-path steps before storing it.
 */
#include "FileDialog.h"

#include <filesystem>

#include "files/Files.h"

TFileDialog::TAnswer TFileDialog::AnswerForTests;

namespace {
std::string Bare(const std::string& ext) { return ext.starts_with('.') ? ext.substr(1) : ext; }
}  // namespace

std::string TFileDialog::WithDefaultExt(const std::string& name) const {
  const std::string ext = Bare(DefaultExt);
  // Any extension counts, not just DefaultExt: with ".bin", "part" becomes "part.bin" but
  // "part.v2" stays.
  if (name.empty() || ext.empty() || plat::PathOf(name).has_extension()) return name;
  return name + '.' + ext;
}

bool TFileDialog::Execute(tk::TForm* parent) {
  std::optional<std::string> chosen;
  if (AnswerForTests) {
    chosen = AnswerForTests(*this);
  } else {
    tk::TFileDialogRequest desc;
    desc.save = Kind == TKind::Save;
    desc.filter = Filter;
    desc.initialDir = InitialDir;
    desc.defaultExt = Bare(DefaultExt);
    desc.fileName = FileName;
    if (tk::RunFileDialog(parent, desc)) chosen = desc.fileName;
  }
  // An empty answer counts as cancelled, and FileName is still untouched here.
  if (!chosen || chosen->empty()) return false;
  const std::string name = WithDefaultExt(*chosen);
  // A full path stays as the dialog gave it (UTF-8, as every name inside the tool).
  std::error_code ec;
  const std::filesystem::path path = plat::PathOf(name);
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  // If absolute() fails, ec is set instead of an exception thrown, and the name is kept, still
  // relative.
  FileName = path.is_absolute() || ec ? name : plat::Utf8Of(full.lexically_normal());
  return true;
}
