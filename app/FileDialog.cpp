#include "FileDialog.h"

#include <QFileDialog>
#include <QFileInfo>

TFileDialog::TAnswer TFileDialog::AnswerForTests;

namespace {
QString Bare(const QString& ext) { return ext.startsWith('.') ? ext.mid(1) : ext; }
}  // namespace

QStringList TFileDialog::QtNameFilters() const {
  QStringList filters;
  const QStringList parts = Filter.split('|');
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

QString TFileDialog::WithDefaultExt(const QString& name) const {
  const QString ext = Bare(DefaultExt);
  if (name.isEmpty() || ext.isEmpty() || !QFileInfo(name).suffix().isEmpty()) return name;
  return name + '.' + ext;
}

bool TFileDialog::Execute(QWidget* parent) {
  std::optional<QString> chosen;
  if (AnswerForTests) {
    chosen = AnswerForTests(*this);
  } else {
    QFileDialog dialog(parent, Title, InitialDir);
    const QStringList filters = QtNameFilters();
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(Bare(DefaultExt));
    // A typed name of a file that does not exist is the caller's to judge (it reports it).
    dialog.setFileMode(QFileDialog::AnyFile);
    if (Kind == TKind::Save) {
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      // Memory images are replaced without a question.
      dialog.setOption(QFileDialog::DontConfirmOverwrite);
    } else {
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
    }
    if (!FileName.isEmpty()) dialog.selectFile(FileName);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      chosen = dialog.selectedFiles().first();
  }
  if (!chosen || chosen->isEmpty()) return false;
  FileName = QFileInfo(WithDefaultExt(*chosen)).absoluteFilePath();
  return true;
}
