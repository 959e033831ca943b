/*
 * Answers the terminal questions through the console behind the stderr handle, which is fetched
 * anew at each call.
 */
#include <windows.h>

#include "TermSize.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {
constexpr int kDefaultColumns = 80;

HANDLE ErrorHandle() { return ::GetStdHandle(STD_ERROR_HANDLE); }
}  // namespace

bool StderrIsTerminal() {
  DWORD mode = 0;
  const HANDLE h = ErrorHandle();
  // GetConsoleMode fails for a file or pipe, so a redirected stderr counts as no terminal.
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
}

bool EnableEscapes() {
  DWORD mode = 0;
  const HANDLE h = ErrorHandle();
  if (!::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Refused before Windows 10: the console shows the sequences as text.
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // The visible window counts, not the buffer, which may be wider. Both edges are inclusive: Left
  // 0 and Right 119 give 120.
  if (::GetConsoleScreenBufferInfo(ErrorHandle(), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  return kDefaultColumns;
}

bool TerminalResized() { return true; }
