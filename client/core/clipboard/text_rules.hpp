#pragma once
// Small text helpers shared by the clipboard message checks and the file offer: Unicode
// white space (the White_Space property), blankness and trimming over UTF-8.

#include <cstdint>
#include <string_view>

namespace qm::clipboard {

bool is_unicode_white_space(std::uint32_t cp);

// Empty, or only white space. Bytes that are not valid UTF-8 count as non-space.
bool is_blank(std::string_view s);

// `s` without its leading and trailing white space.
std::string_view trim_unicode(std::string_view s);

// The longest prefix of `s` of at most `cap` bytes that does not split a UTF-8 sequence.
std::size_t utf8_floor(std::string_view s, std::size_t cap);

}  // namespace qm::clipboard
