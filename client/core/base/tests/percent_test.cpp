/*
 * Runs percent_decode over a table of inputs, checking the decoded bytes and that malformed
 * escapes yield no result.
 */
#include "client/core/base/percent.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(PercentDecode, EscapesPlusAndBadEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string_view in;
    // Touches only a literal plus: with true, "a+b%2B" gives "a b+", the decoded %2B staying a
    // plus.
    bool plus_is_space;
    // nullopt refuses the whole input, even after a good escape, as in "%41%".
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", false, ""},
      {"plain/path", false, "plain/path"},
      {"a%20b%2Fc", false, "a b/c"},
      {"%e2%82%AC", false, "\xE2\x82\xAC"},  // either case
      {"%00", false, "\0"s},                   // decoded: the caller decides about NUL
      {"x%ff", false, "x\xFF"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},             // cut short at the end
      {"ab%4", true, std::nullopt},
      {"%G1", false, std::nullopt},            // not hexadecimal
      {"%1G", false, std::nullopt},
      {"%%41", false, std::nullopt},
      {"% 41", false, std::nullopt},
      {"%41%", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A failed EXPECT_EQ does not stop the loop, so later rows still run.
    EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << testing::PrintToString(c.in) << " " << c.plus_is_space;
  }
}

}  // namespace
}  // namespace qm
