#include "MessageBox.h"

TMessageBox::TAnswer TMessageBox::AnswerForTests;

namespace {
QString CaptionOf(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Warning:
      return "Warning";
    case QMessageBox::Critical:
      return "Error";
    case QMessageBox::Question:
      return "Confirm";
    default:
      return "Information";
  }
}
}  // namespace

QMessageBox::StandardButton TMessageBox::Ask(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& text,
                                             QMessageBox::StandardButtons buttons) {
  if (AnswerForTests) return AnswerForTests(icon, text, buttons);
  QMessageBox box(icon, CaptionOf(icon), text, buttons, parent);
  box.setWindowModality(Qt::ApplicationModal);
  const int answer = box.exec();
  // exec() answers the escape button's code when the box is closed by its frame or Escape.
  return static_cast<QMessageBox::StandardButton>(answer);
}
