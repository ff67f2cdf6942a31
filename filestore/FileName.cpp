/*
 * Raises an Exception when a caller's file name breaks one of a fixed list of rules, naming the
 * first broken rule after the caller's where text.
 */
#include "filestore/FileName.h"

#include <string>

#include "base/Exception.h"

namespace kelo {

namespace {

// The rule a name breaks, or an empty text for a safe name.
std::string BrokenRule(std::string_view name) {
    // The rules are tested in this order and the first one broken is reported, so "../x" is
    // refused for its leading "." rather than for "..".
    if (name.empty()) return "the name is empty";
    if (name.front() == '.') return "it begins with \".\"";
    if (name.find("..") != std::string_view::npos) return "it contains \"..\"";
    for (char c : name) {
        if (c == '/') return "it contains \"/\"";
        if (c == '\\') return "it contains \"\\\"";
        if (c == ':') return "it contains \":\"";
        // The cast keeps bytes from 0x80 upward from counting as negative, so only 0x00 to 0x1F
        // and 0x7F are refused here.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "it contains a control character";
    }
    // An empty result is what CheckSafeFileName takes to mean the name passed every rule.
    return {};
}

}  // namespace

void CheckSafeFileName(std::string_view name, std::string_view where) {
    const std::string rule = BrokenRule(name);
    if (!rule.empty())
        throw Exception(std::string(where) + " - File name \"" + std::string(name) + "\" is refused: " + rule);
}

}  // namespace kelo
