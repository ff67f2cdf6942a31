// Table and file names from callers on their way into a path: a name that could reach outside
// its directory (or folder of a volume) is refused before it is joined to one.
#pragma once

#include <string_view>

namespace kelo {

// Refuses an empty name and a name with "/", "\", "..", ":", a control character or a leading
// "." with where + " - File name \"" + name + "\" is refused: " and the rule it breaks.
void CheckSafeFileName(std::string_view name, std::string_view where);

}  // namespace kelo
