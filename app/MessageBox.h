// Modal message boxes, with a test hook that answers them without showing anything.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

class TMessageBox {
 public:
  // Shows text with the icon and buttons modally over parent; answers the button pressed, or
  // the box's escape button (No where there is one) when it was closed otherwise.
  static QMessageBox::StandardButton Ask(QWidget* parent, QMessageBox::Icon icon,
                                         const QString& text, QMessageBox::StandardButtons buttons);

  // Test hook: when set, Ask() calls it instead of showing a box and answers what it answers.
  using TAnswer = std::function<QMessageBox::StandardButton(
      QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons)>;
  static TAnswer AnswerForTests;
};
