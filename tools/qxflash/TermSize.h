// What the terminal on stderr takes: whether it is one, its width, and cursor movement.
#pragma once

// stderr is a terminal (Windows: a console).
bool StderrIsTerminal();
// Turns on escape sequences where the terminal needs telling (Windows 10 and later: virtual
// terminal processing); false where it cannot take them.
bool EnableEscapes();
// The terminal's columns now; 80 when it does not say.
int TerminalColumns();
// True once after each change of the width (SIGWINCH; Windows tells none, so always true there
// and the width is read at every draw).
bool TerminalResized();
