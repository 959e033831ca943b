// Modal message boxes, with a test hook that answers them without showing anything.
#pragma once

#include <functional>
#include <string>

#include "Toolkit.h"

class TMessageBox {
 public:
  // Shows text with the icon and buttons modally over parent; answers the button pressed, or
  // No (Ok for a box with Ok alone) when it was closed otherwise.
  static tk::TAnswer Ask(tk::TForm* parent, tk::TIcon icon, const std::string& text,
                         tk::TButtons buttons);

  // Test hook: when set, Ask() calls it instead of showing a box and answers what it answers.
  using TAnswerHook =
      std::function<tk::TAnswer(tk::TIcon icon, const std::string& text, tk::TButtons buttons)>;
  static TAnswerHook AnswerForTests;
};
