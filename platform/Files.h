// File calls whose behaviour differs between the C runtimes.
#pragma once

#include <string>

namespace plat {
// Creates path empty, exclusively: false when anything (a file, a link, a folder) is already
// there under the name or it cannot be created. A link is never followed.
bool CreateNewFile(const std::string& path);
}  // namespace plat
