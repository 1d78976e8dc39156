#include "client/core/base/stand_ins.hpp"

#include <gtest/gtest.h>

#include "client/core/base/utf8.hpp"

namespace qm::stand_ins {
namespace {

// Every character of the toolkit's form fits 16 bits, and none is U+FFFD that was not.
bool fits_toolkit(std::string_view s) {
  for (char32_t c : utf8::decode_all(s)) {
    if (c > 0xFFFF) return false;
  }
  return true;
}

TEST(StandIns, TextGoesInWithin16BitsAndComesBackByteForByte) {
  const std::string_view cases[] = {
      "",
      "plain ascii",
      "caf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C \xEF\xBF\xBD",  // within 16 bits: kept as it is
      "pass\xF0\x9F\x98\x80word",                           // an emoji
      "\xF0\x9F\x91\x8D ok \xF0\x9F\x98\x80",
      "\xF0\xA0\x80\x80\xF4\x8F\xBF\xBF",                   // a rare ideograph, the last code point
      "\xEE\x80\x80\xEF\xA3\xBF\xEE\x80\x81",               // private-use characters really written
      "\xEE\x80\x80\xF0\x9F\x98\x80\xEE\x80\x80",           // both, side by side
      "a\x80z \xED\xA0\x80 \xF0\x9F\x98 \xF4\x90\x80\x80",  // broken: a stray byte, a surrogate, cut short, too high
  };
  for (std::string_view in : cases) {
    const std::string toolkit = to_toolkit(in);
    EXPECT_TRUE(fits_toolkit(toolkit)) << in;
    EXPECT_EQ(from_toolkit(toolkit), in);
    EXPECT_EQ(to_toolkit(from_toolkit(toolkit)), toolkit) << "a field's value read and shown again stays the same";
    if (none_needed(in)) EXPECT_EQ(toolkit, in);
  }
  // Text that needs none is left alone, however it looks.
  EXPECT_EQ(to_toolkit("a\x80z"), "a\x80z");
  EXPECT_EQ(from_toolkit("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(StandIns, DistinctCharactersNeverShareAStandIn) {
  // Two passwords that differ in their emoji stay different; a private-use character a
  // peer wrote is never read back as an emoji, nor an emoji as it.
  const std::string grin = to_toolkit("pass\xF0\x9F\x98\x80"), cool = to_toolkit("pass\xF0\x9F\x98\x8E");
  EXPECT_NE(grin, cool);
  const char32_t emoji = stand_in_for(U'\U0001F600');
  const char32_t written = stand_in_for(emoji);  // the very code point the emoji's stand-in is
  EXPECT_NE(written, emoji);
  EXPECT_EQ(stands_for(emoji), U'\U0001F600');
  EXPECT_EQ(stands_for(written), emoji);
  EXPECT_EQ(stand_in_for(U'\U0001F600'), emoji) << "a character keeps its stand-in";
  EXPECT_EQ(stand_in_for(U'x'), U'x');
  EXPECT_EQ(stands_for(U'x'), U'x');
  EXPECT_GE(emoji, kFirst);
  EXPECT_LE(emoji, kLast);
}

// Last: it takes every stand-in left in this process.
TEST(StandIns, OnceEveryStandInIsTakenFurtherCharactersGoInAsReplacement) {
  const std::string early = "\xF0\x9F\x98\x80";
  const std::string early_toolkit = to_toolkit(early);
  for (char32_t c = 0x20000; given() < kLast - kFirst + 1; ++c) ASSERT_NE(stand_in_for(c), utf8::kReplacement);
  EXPECT_EQ(stand_in_for(U'\U0010FFFD'), utf8::kReplacement);
  EXPECT_EQ(to_toolkit("a\xF4\x8F\xBF\xBD"), "a\xEF\xBF\xBD");
  EXPECT_EQ(to_toolkit(early), early_toolkit);
  EXPECT_EQ(from_toolkit(early_toolkit), early) << "characters given stand-ins before keep them";
}

}  // namespace
}  // namespace qm::stand_ins
