// The system's folder for temporary files, for a file the tool makes and removes itself when the
// folder it would rather use takes none.
#pragma once

#include <string>

namespace plat {
// UTF-8, ending in its delimiter ("/tmp/", "C:\Users\x\AppData\Local\Temp\").
std::string TempFolder();
}  // namespace plat
