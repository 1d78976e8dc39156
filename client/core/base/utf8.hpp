#pragma once
// UTF-8 text: decoding one character at a time, encoding, validity, the replacement of
// broken bytes, trimming by Unicode's White_Space property, counting characters and
// lower-casing.
// Every reader of UTF-8 in the client goes through these, so all of them agree on what
// counts as a character and what counts as broken (overlong forms, surrogates and values
// past U+10FFFF are broken).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of a code point (the caller passes a valid scalar value).
void append_utf8(std::string& out, std::uint32_t cp);

namespace utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// How many bytes one broken sequence covers, i.e. how many bytes one U+FFFD stands for.
enum class Broken {
  // The longest prefix that could have begun a character, at least one byte (the
  // grouping Unicode recommends; "\xC0\xAF" is two broken sequences).
  Subpart,
  // The lead byte and the continuation bytes its bit pattern announces ("\xC0\xAF" is one).
  Sequence,
  // Every byte that does not begin a character on its own ("\xE2\x82" is two).
  Byte,
};

struct Decoded {
  char32_t cp = kReplacement;  // the character, or kReplacement when `valid` is false
  std::size_t size = 1;        // bytes covered, at least 1
  bool valid = false;
};

// The character at the start of `s`, which must not be empty.
Decoded decode(std::string_view s, Broken broken = Broken::Subpart);

// The characters of `s`; each broken sequence becomes one U+FFFD.
std::u32string decode_all(std::string_view s, Broken broken = Broken::Subpart);

std::string encode(char32_t cp);

// `s` with each broken sequence replaced by U+FFFD.
std::string lossy(std::string_view s, Broken broken = Broken::Subpart);

// Unicode's White_Space property.
bool is_white_space(char32_t cp);

// `s` without the white space characters at either end.
std::string_view trim(std::string_view s);

// The number of characters in `s` (a broken sequence counts as one).
std::size_t count(std::string_view s);

// The longest prefix of `s` of at most `max_chars` characters.
std::string_view first_chars(std::string_view s, std::size_t max_chars);

// The largest character boundary at or below byte `limit` (s.size() when limit is past it).
std::size_t boundary_at_or_below(std::string_view s, std::size_t limit);

// The length of `s` without a character that its end cuts short (a lead byte and fewer
// continuation bytes than it announces): for the first bytes of a longer text, cut
// anywhere. Broken bytes at the end that could begin no character stay.
std::size_t whole_chars_size(std::string_view s);

// Unicode's lower-case form of one character, where it is one character (U+0130 is not).
char32_t to_lower(char32_t cp);
// `s` in Unicode's lower-case form, character by character: U+0130 becomes "i" and U+0307,
// and the rule for a word-final capital sigma, which looks at the letters around it, is
// not applied. Broken sequences are kept as they are.
std::string to_lower(std::string_view s);

}  // namespace utf8
}  // namespace qm
