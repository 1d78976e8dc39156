#pragma once
// Text rules shared by the relay checks: the blank rule and character counting.

#include <cstddef>
#include <string_view>

namespace qm::relay {

// True when nothing is left of `s` once white space (every character with the Unicode
// White_Space property) is removed from both ends. `s` is UTF-8; a byte sequence that is
// not valid UTF-8 (an overlong form too) counts as content.
bool is_blank(std::string_view s);

// The number of characters (Unicode scalar values) of UTF-8 text; a broken sequence
// counts as one.
std::size_t count_chars(std::string_view s);

}  // namespace qm::relay
