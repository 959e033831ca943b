// Text from outside the program (a device's USB strings, a /dev name, a process's name, a
// record's fields) made harmless before a terminal or the window shows it: such text may hold
// escape sequences that move the cursor, retitle the window or ring the bell, and the
// bidirectional controls that show a name reversed.
#pragma once

#include <string>
#include <string_view>

namespace plat {
// The text with each C0 control (tabs and line breaks too), DEL, C1 control (as a byte and as a
// code point), bidirectional embedding, override and isolate (U+202A-U+202E, U+2066-U+2069) and
// each byte that is not part of a valid UTF-8 sequence shown as '?'; other UTF-8 kept.
std::string ShownText(std::string_view text);

// A JSON text as nlohmann's dump writes it (C0 escaped; bytes that are not UTF-8 already
// U+FFFD) with DEL, the C1 controls and the bidirectional controls escaped as \uXXXX too: the
// same values for a reader, nothing a terminal acts on for one who looks at the file.
std::string JsonShown(std::string_view json);
}  // namespace plat
