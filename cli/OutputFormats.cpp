/*
 * Turns text into JSON strings and prints a JSON array of ready-made object texts. CP1252 names go
 * through AnsiToUtf8 first, and JsonUtf8 then escapes the result byte by byte.
 */
#include "cli/OutputFormats.h"

#include <cstdio>

#include "base/AnsiText.h"

namespace kelo::cli {

std::string JsonText(const std::string& ansi) { return JsonUtf8(AnsiToUtf8(ansi)); }

std::string JsonUtf8(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void PrintJsonArray(const std::vector<std::string>& objects) {
    std::string out = "[";
    for (std::size_t i = 0; i < objects.size(); ++i) out += (i > 0 ? ",\n " : "") + objects[i];
    std::printf("%s]\n", out.c_str());
}

}  // namespace kelo::cli
