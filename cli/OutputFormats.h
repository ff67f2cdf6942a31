// The tool's machine-readable output: JSON strings from UTF-8 text and from the database's 8-bit
// (CP1252) names, lists of JSON values, and one JSON array with an object a line.
#pragma once

#include <string>
#include <vector>

namespace kelo::cli {

// A UTF-8 text as a JSON string, with quotes, backslashes and control characters escaped.
std::string JsonUtf8(const std::string& utf8);
// The same for a CP1252 text (a name from the database).
std::string JsonText(const std::string& ansi);

// "[a, b, c]" with each item written by one.
template <typename T, typename F>
std::string JsonList(const std::vector<T>& items, F&& one) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + one(items[i]);
    return out + "]";
}

// Prints one JSON array of the given objects, an object a line.
void PrintJsonArray(const std::vector<std::string>& objects);

}  // namespace kelo::cli
