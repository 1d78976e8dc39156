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
    std::string out;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},          // counted in characters, not bytes
      {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},                      // never half a character
      {"a\x80\x80" "b", 2, "a\x80\u2026"},                                  // a broken byte counts as one
      {"abc", 0, "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_text(c.in, c.max_chars), c.out) << testing::PrintToString(c.in);
}

TEST(BoundedText, AScreenShowsAFewHundredCharactersOfAnyText) {
  const std::string mib = times("x", 1 << 20);
  const std::string shown = shown_text(mib);
  EXPECT_EQ(shown, times("x", kShownTextMaxChars) + "\u2026");
  EXPECT_EQ(shown_text(times("x", kShownTextMaxChars)), times("x", kShownTextMaxChars));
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
