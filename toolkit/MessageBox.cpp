/*
 * Asks through the toolkit's own box unless the hook is set; the hook never gets to see parent.
 */
#include "MessageBox.h"

TMessageBox::TAnswerHook TMessageBox::AnswerForTests;

tk::TAnswer TMessageBox::Ask(tk::TForm* parent, tk::TIcon icon, const std::string& text,
                             tk::TButtons buttons) {
  if (AnswerForTests) return AnswerForTests(icon, text, buttons);
  return tk::ShowMessageBox(parent, icon, text, buttons);
}
