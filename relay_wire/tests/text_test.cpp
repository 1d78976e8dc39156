#include "relay_wire/text.hpp"

#include <gtest/gtest.h>

namespace qm::relay {
namespace {

TEST(BlankRule, WhiteSpaceIsTheUnicodePropertyNotJustAscii) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"\t\n\v\f\r", true},
      {"\xC2\x85\xC2\xA0", true},                      // U+0085, U+00A0
      {"\xE1\x9A\x80", true},                          // U+1680
      {"\xE2\x80\x80\xE2\x80\x8A", true},              // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", true},
      {"\xE3\x80\x80", true},                          // U+3000
      {"\xE2\x80\x8B", false},                         // U+200B zero width space is content
      {"\xEF\xBB\xBF", false},                         // U+FEFF
      {"  a  ", false},
      {"\x80", false},                                 // not UTF-8: content
      {"\xE3\x80", false},                             // truncated sequence
      {"\xC0\xA0", false},                             // an overlong space is not UTF-8
  };
  for (auto [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << testing::PrintToString(text);
}

TEST(BlankRule, CountsCharactersNotBytes) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("\xC3\xA9\xC3\xA9"), 2u);
  EXPECT_EQ(count_chars("\xF0\x9F\x98\x80x"), 2u);
}

}  // namespace
}  // namespace qm::relay
