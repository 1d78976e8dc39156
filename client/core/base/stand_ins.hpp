#pragma once
// The GUI toolkit keeps characters in 16 bits, and turns every character past U+FFFF
// (emoji, rarer ideographs) into U+FFFD. So text on its way into the toolkit (typed, pasted,
// a field's value, a text drawn) carries each such character as a stand-in, a private-use
// character of plane 0 that the process's table gives it, and text on its way out (a
// field's value read, a copy to the clipboard) gets the characters back; the glyph finder
// draws a stand-in with the glyph of the character it stands for. Private-use characters
// of the stand-ins' range that a user or a peer really wrote get stand-ins too, so none is
// ever taken for another. The table only grows, for the life of the process: a stand-in
// means one character from its first use on. Once all of them are taken, further
// characters go in as U+FFFD (logged once). Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::stand_ins {

// The range the stand-ins are taken from: the private-use area of plane 0.
inline constexpr char32_t kFirst = 0xE000;
inline constexpr char32_t kLast = 0xF8FF;

// True when `text` holds nothing that a stand-in replaces (no character past U+FFFF, none
// in the range): then it goes into and out of the toolkit as it is.
bool none_needed(std::string_view text);

// `text` with each character past U+FFFF and each character of the range as its stand-in.
// Broken UTF-8 is kept byte for byte (the toolkit shows it as U+FFFD).
std::string to_toolkit(std::string_view text);

// `text` with each stand-in as the character it stands for; anything else is kept byte for
// byte. The inverse of to_toolkit, for text that came out of the toolkit.
std::string from_toolkit(std::string_view text);

// The stand-in of one character (the character itself when it needs none; U+FFFD when the
// range is used up).
char32_t stand_in_for(char32_t c);

// What a code point the toolkit holds stands for: the character, or `c` itself when it is
// no stand-in.
char32_t stands_for(char32_t c);

// Stand-ins given so far.
std::size_t given();

}  // namespace qm::stand_ins
