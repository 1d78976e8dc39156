// The key tables, the keysym of a typed character (Latin-1 as itself, everything else
// as its Unicode keysym, so nothing typed can pass for a function key), and UTF-8
// decoding that never loses a character silently.

#include "client/native/session/keysyms.hpp"

#include <gtest/gtest.h>

namespace qm::native {
namespace {

using input::Key;

TEST(Keysyms, NamedKeysAreSentWithTheirX11Keysyms) {
  const std::pair<Key, std::uint32_t> table[] = {
      {Key::ArrowDown, 0xFF54}, {Key::ArrowLeft, 0xFF51}, {Key::ArrowRight, 0xFF53}, {Key::ArrowUp, 0xFF52},
      {Key::Escape, 0xFF1B},    {Key::Tab, 0xFF09},       {Key::Backspace, 0xFF08},  {Key::Enter, 0xFF0D},
      {Key::Insert, 0xFF63},    {Key::Delete, 0xFFFF},    {Key::Home, 0xFF50},       {Key::End, 0xFF57},
      {Key::PageUp, 0xFF55},    {Key::PageDown, 0xFF56}};
  for (auto [key, ks] : table) {
    EXPECT_EQ(named_keysym(key), ks) << input::key_name(key);
    EXPECT_EQ(chord_keysym(key), std::nullopt) << input::key_name(key);
  }
  for (Key key : {Key::Space, Key::A, Key::Num0, Key::F5, Key::Copy, Key::Paste}) {
    EXPECT_EQ(named_keysym(key), std::nullopt) << input::key_name(key);
  }
}

TEST(Keysyms, ChordKeysCoverLettersDigitsAndPunctuationOnly) {
  const std::pair<Key, std::uint32_t> table[] = {
      {Key::Space, 0x20},       {Key::Comma, 0x2C},        {Key::Backslash, 0x5C}, {Key::Slash, 0x2F},
      {Key::OpenBracket, 0x5B}, {Key::CloseBracket, 0x5D}, {Key::Backtick, 0x60},  {Key::Minus, 0x2D},
      {Key::Period, 0x2E},      {Key::Equals, 0x3D},       {Key::Semicolon, 0x3B}, {Key::Quote, 0x27},
      {Key::Num0, 0x30},        {Key::Num9, 0x39},         {Key::A, 0x61},         {Key::C, 0x63},
      {Key::Z, 0x7A}};
  for (auto [key, ks] : table) EXPECT_EQ(chord_keysym(key), ks) << input::key_name(key);
  for (Key key : {Key::Colon, Key::Pipe, Key::Questionmark, Key::Plus, Key::Copy, Key::Cut, Key::Paste, Key::F1,
                  Key::F4, Key::F35, Key::Enter}) {
    EXPECT_EQ(chord_keysym(key), std::nullopt) << input::key_name(key);
  }
}

TEST(Keysyms, TypedCharactersOutsidePrintableLatin1UseUnicodeKeysyms) {
  const std::pair<char32_t, std::uint32_t> table[] = {
      {U'a', 0x61},
      {U' ', 0x20},
      {U'~', 0x7E},
      {U'\u00A0', 0xA0},
      {U'\u00E9', 0xE9},                     // é
      {U'\u00FF', 0xFF},                     // ÿ
      {U'\u20AC', 0x010020AC},               // €
      {U'\u4E16', 0x01004E16},               // 世
      {U'\U0001F600', 0x0101F600},           // outside the BMP
      {U'\uFF08', 0x0100FF08},               // would be BackSpace as a bare code point
      {U'\uFF0D', 0x0100FF0D},               // Return
      {U'\uFF1B', 0x0100FF1B},               // Escape
      {U'\uFF51', 0x0100FF51},               // Left
      {U'\u0009', 0x01000009},               // a control character is never a Latin-1 keysym
      {U'\u007F', 0x0100007F},
      {U'\u0085', 0x01000085},
  };
  for (auto [c, ks] : table) EXPECT_EQ(keysym_for_char(c), ks) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Keysyms, Utf8DecodingReplacesEveryBrokenSequence) {
  EXPECT_EQ(utf8_chars("Hello \xC3\xA9\xE2\x82\xAC \xE4\xB8\x96\xE7\x95\x8C"),
            (std::vector<char32_t>{U'H', U'e', U'l', U'l', U'o', U' ', 0xE9, 0x20AC, U' ', 0x4E16, 0x754C}));
  EXPECT_EQ(utf8_chars("\xF0\x9F\x98\x80"), (std::vector<char32_t>{0x1F600}));
  // A lone continuation byte, a truncated sequence, an overlong form and a surrogate.
  EXPECT_EQ(utf8_chars("a\x80" "b"), (std::vector<char32_t>{U'a', 0xFFFD, U'b'}));
  EXPECT_EQ(utf8_chars("\xE2\x82"), (std::vector<char32_t>{0xFFFD}));
  EXPECT_EQ(utf8_chars("\xC0\xAF" "z"), (std::vector<char32_t>{0xFFFD, U'z'}));
  EXPECT_EQ(utf8_chars("\xED\xA0\x80"), (std::vector<char32_t>{0xFFFD}));
  EXPECT_EQ(utf8_chars("\xFF"), (std::vector<char32_t>{0xFFFD}));
  for (char32_t c : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
    EXPECT_EQ(utf8_chars(utf8_of(c)), (std::vector<char32_t>{c}));
  }
}

}  // namespace
}  // namespace qm::native
