// LIKE pattern matching over 8-bit or 16-bit text: '%' matches any run of characters (none
// included), '_' exactly one, every other pattern character one character that same() accepts.
#pragma once

#include <cstddef>

namespace kelo {

// The pattern must consume the whole text. Greedy with one backtrack point, so the time stays
// proportional to the lengths' product at worst.
template <typename Text, typename Same>
bool LikeMatch(const Text& s, const Text& p, Same same) {
    std::size_t si = 0, pi = 0, star = Text::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == '_' || (p[pi] != '%' && same(p[pi], s[si])))) {
            ++si, ++pi;
        } else if (pi < p.size() && p[pi] == '%') {
            star = pi++;
            mark = si;
        } else if (star != Text::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '%') ++pi;
    return pi == p.size();
}

}  // namespace kelo
