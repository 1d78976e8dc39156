#include "client/core/base/text.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::string times(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(BoundedText, KeepsWholeCharactersAndMarksTheCut) {
  struct Case {
    std::string in;
    std::size_t max_chars;
    std::size_t max_lines;
    std::string out;
  };
  const Case cases[] = {
      {"", 3, 2, ""},
      {"abc", 3, 2, "abc"},
      {"abcd", 3, 2, "abc\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, 2, "\u00e9\u00e9\u00e9\u2026"},          // counted in characters, not bytes
      {"\U0001F600\U0001F600", 1, 2, "\U0001F600\u2026"},                      // never half a character
      {"a\x80\x80" "b", 2, 2, "a\x80\u2026"},                                  // a broken byte counts as one
      {"abc", 0, 2, "\u2026"},
      // Lines: the line feed that would begin one line too many ends the text.
      {"a\nb", 9, 2, "a\nb"},
      {"a\nb\n", 9, 2, "a\nb\u2026"},
      {"a\nb\nc", 9, 2, "a\nb\u2026"},
      {"\n\n\n\n", 9, 2, "\n\u2026"},
      {"\u00e9\n\u00e9\n\u00e9", 9, 1, "\u00e9\u2026"},
      {"ab\ncd\nef", 4, 2, "ab\nc\u2026"},                                     // whichever bound comes first
      {"a\rb\rc", 9, 1, "a\rb\rc"},                                           // a carriage return breaks no line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_text(c.in, c.max_chars, c.max_lines), c.out) << testing::PrintToString(c.in);
  }
}

TEST(BoundedText, AScreenShowsAFewHundredCharactersOfAnyTextInAFewLines) {
  const std::string mib = times("x", 1 << 20);
  const std::string shown = shown_text(mib);
  EXPECT_EQ(shown, times("x", kShownTextMaxChars) + "\u2026");
  EXPECT_EQ(shown_text(times("x", kShownTextMaxChars)), times("x", kShownTextMaxChars));
  // 400 line feeds would be 400 lines: a refusal made of them keeps a screen's buttons in
  // view as any other does.
  EXPECT_EQ(shown_text("why\n" + times("\n", 1 << 20)), "why" + times("\n", kShownTextMaxLines - 1) + "\u2026");
  EXPECT_EQ(shown_text(times("line\n", kShownTextMaxLines - 1) + "last"), times("line\n", kShownTextMaxLines - 1) + "last");
}

TEST(BoundedText, TheLogKeepsAFewKiBAndTheLength) {
  EXPECT_EQ(logged_text("short"), "short");
  const std::string exact = times("y", kLoggedTextMaxBytes);
  EXPECT_EQ(logged_text(exact), exact);
  EXPECT_EQ(logged_text(times("z", 1 << 20)), times("z", kLoggedTextMaxBytes) + "\u2026 (1048576 bytes in all)");
  // A character that the bound would cut in half is left out whole.
  const std::string accents = "a" + times("\u00e9", kLoggedTextMaxBytes);
  const std::string logged = logged_text(accents);
  EXPECT_EQ(logged, "a" + times("\u00e9", kLoggedTextMaxBytes / 2 - 1) + "\u2026 (" +
                        std::to_string(accents.size()) + " bytes in all)");
  // Bytes that are no characters at all are cut at the bound.
  const std::string broken(kLoggedTextMaxBytes + 10, '\x80');
  EXPECT_EQ(logged_text(broken).substr(0, kLoggedTextMaxBytes), broken.substr(0, kLoggedTextMaxBytes));
}

TEST(CrlfToLf, PairsBecomeLineFeedsAndLoneReturnsStay) {
  EXPECT_EQ(crlf_to_lf("a\r\nb\rc\n\r\n"), "a\nb\rc\n\n");
}

}  // namespace
}  // namespace qm
