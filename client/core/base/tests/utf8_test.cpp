#include "client/core/base/utf8.hpp"

#include <gtest/gtest.h>

namespace qm::utf8 {
namespace {

// Each input read both ways a broken sequence can be grouped.
TEST(Utf8, DecodesCharactersAndGroupsBrokenBytes) {
  struct Case {
    std::string_view in;
    std::u32string subpart;   // Broken::Subpart
    std::u32string sequence;  // Broken::Sequence
  };
  const Case cases[] = {
      {"", U"", U""},
      {"a\xC3\xA9\xE2\x82\xAC", U"a\u00E9\u20AC", U"a\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600", U"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", U"\U0010FFFF"},
      {"a\x80" "b", U"a\uFFFDb", U"a\uFFFDb"},                          // stray continuation
      {"\xE2\x82", U"\uFFFD", U"\uFFFD"},                               // cut short
      {"\xE2\x82" "A", U"\uFFFDA", U"\uFFFDA"},
      {"\xC0\xAF" "z", U"\uFFFD\uFFFDz", U"\uFFFDz"},                   // overlong
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD", U"\uFFFD"},               // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", U"\uFFFD"},               // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", U"\uFFFD"},     // past U+10FFFF
      {"\xF5\x80", U"\uFFFD\uFFFD", U"\uFFFD"},
      {"\xFF\xFE", U"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_all(c.in), c.subpart) << testing::PrintToString(c.in);
    EXPECT_EQ(decode_all(c.in, Broken::Sequence), c.sequence) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.subpart.find(kReplacement) == std::u32string::npos)
        << testing::PrintToString(c.in);
    EXPECT_EQ(count(c.in), c.subpart.size()) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, EncodesEveryLengthAndRoundTrips) {
  struct Case { char32_t cp; std::string_view bytes; };
  for (const Case c : {Case{U'A', "A"}, Case{0x7F, "\x7F"}, Case{0x80, "\xC2\x80"}, Case{0x7FF, "\xDF\xBF"},
                       Case{0x800, "\xE0\xA0\x80"}, Case{0xFFFD, "\xEF\xBF\xBD"}, Case{0x10000, "\xF0\x90\x80\x80"},
                       Case{0x10FFFF, "\xF4\x8F\xBF\xBF"}}) {
    EXPECT_EQ(encode(c.cp), c.bytes);
    const Decoded d = decode(c.bytes);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.cp, c.cp);
    EXPECT_EQ(d.size, c.bytes.size());
  }
}

TEST(Utf8, LossyReplacesOnlyTheBrokenBytes) {
  EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy("\xC0\xAF\xE2\x82\xAC"), "\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC");
  EXPECT_EQ(lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // One U+FFFD a byte: a cut-short character and an overlong form each give two.
  EXPECT_EQ(lossy("a\xE2\x82" "b\xC0\xAF\xF0\x9F\x98\x80", Broken::Byte),
            "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(Utf8, TrimsWhiteSpaceByTheUnicodeProperty) {
  struct Case { std::string_view in, out; };
  for (const Case c : {Case{"\xC2\xA0 tok\xE3\x80\x80\n", "tok"}, Case{"\xE2\x80\x83", ""}, Case{"  ", ""},
                       Case{"\t\x0B\x0C\r\xC2\x85 a b \xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F", "a b"},
                       Case{"\xC2\xA0 a b\t\xE2\x80\xA8", "a b"}, Case{" \n", ""},
                       // U+200B ZERO WIDTH SPACE and U+180E are not White_Space.
                       Case{"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"}, Case{"x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
                       // A broken sequence stops the trim, at either end.
                       Case{" \xC2 ", "\xC2"}, Case{" \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
                       Case{"\xC0\xA0x", "\xC0\xA0x"}}) {
    EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CutsOnlyAtCharacterBoundaries) {
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC" "b";  // a é € b: boundaries 0 1 3 6 7
  EXPECT_EQ(first_chars(s, 0), "");
  EXPECT_EQ(first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(s, 9), s);
  struct Case { std::size_t limit, cut; };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{4, 3}, Case{5, 3}, Case{6, 6}, Case{7, 7},
                       Case{100, 7}}) {
    EXPECT_EQ(boundary_at_or_below(s, c.limit), c.cut) << c.limit;
  }
  // The first bytes of a longer text lose a character their end cuts short, and only that.
  struct Head { std::string_view in; std::size_t whole; };
  for (const Head h : {Head{"", 0}, Head{"a", 1}, Head{"a\xC3", 1}, Head{"a\xC3\xA9", 3}, Head{"a\xE2\x82", 1},
                       Head{"a\xF0\x9F\x98", 1}, Head{"a\xF0\x9F\x98\x80", 5}, Head{"a\x80", 2},
                       Head{"a\xE0\x80", 3}, Head{"\xC3", 0}}) {
    EXPECT_EQ(whole_chars_size(h.in), h.whole) << testing::PrintToString(std::string(h.in));
  }
}

// Unicode's lower-case mapping, not ASCII's: capitals of every script, the title-case
// digraphs, the letters that lower-case into another block, and the ends of the table.
TEST(Utf8, LowerCasesByUnicode) {
  struct Case { char32_t in, out; };
  for (const Case c : {Case{U'A', U'a'}, Case{U'Z', U'z'}, Case{U'a', U'a'}, Case{U'1', U'1'}, Case{U'@', U'@'},
                       Case{U'\u00C4', U'\u00E4'}, Case{U'\u00C9', U'\u00E9'}, Case{U'\u00DE', U'\u00FE'},
                       Case{U'\u00D7', U'\u00D7'},  // the multiplication sign sits among the capitals
                       Case{U'\u00DF', U'\u00DF'}, Case{U'\u1E9E', U'\u00DF'},  // sharp s, small and capital
                       Case{U'\u0100', U'\u0101'}, Case{U'\u0101', U'\u0101'}, Case{U'\u01C5', U'\u01C6'},
                       Case{U'\u03A3', U'\u03C3'}, Case{U'\u0416', U'\u0436'}, Case{U'\u10A0', U'\u2D00'},
                       Case{U'\u13A0', U'\uAB70'}, Case{U'\u2126', U'\u03C9'}, Case{U'\u212A', U'k'},
                       Case{U'\uA7C0', U'\uA7C1'}, Case{U'\U00010400', U'\U00010428'},
                       Case{U'\U0001E921', U'\U0001E943'}, Case{U'\U0001E922', U'\U0001E922'},
                       Case{U'\U0010FFFF', U'\U0010FFFF'}, Case{0, 0}}) {
    EXPECT_EQ(to_lower(c.in), c.out) << std::hex << static_cast<std::uint32_t>(c.in);
  }
  EXPECT_EQ(to_lower("\u00C4RZTE \u00C9cole \u0130stanbul \u039F\u0394\u039F\u03A3"),
            "\u00E4rzte \u00E9cole i\u0307stanbul \u03BF\u03B4\u03BF\u03C3");
  EXPECT_EQ(to_lower("A\xFF\xC3" "B"), "a\xFF\xC3" "b");  // broken bytes are kept
}

}  // namespace
}  // namespace qm::utf8
