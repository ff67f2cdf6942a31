// Wildcard matching over 8-bit or 16-bit text: one pattern character matches any run of
// characters (none included), another exactly one, every other one a character that same()
// accepts. LIKE patterns use '%' and '_', file name masks '*' and '?'.
#pragma once

#include <cstddef>

namespace kelo {

// The pattern must consume the whole text. Greedy with one backtrack point (the last any_run
// seen absorbs one more character whenever the rest fails), so the time stays proportional to
// the lengths' product at worst.
template <typename Text, typename Same>
bool WildcardMatch(const Text& s, const Text& p, typename Text::value_type any_run, typename Text::value_type any_one,
                   Same same) {
    std::size_t si = 0, pi = 0, star = Text::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] != any_run && (p[pi] == any_one || same(p[pi], s[si]))) {
            ++si, ++pi;
        } else if (pi < p.size() && p[pi] == any_run) {
            star = pi++;
            mark = si;
        } else if (star != Text::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == any_run) ++pi;
    return pi == p.size();
}

template <typename Text, typename Same>
bool LikeMatch(const Text& s, const Text& p, Same same) {
    return WildcardMatch(s, p, '%', '_', same);
}

}  // namespace kelo
