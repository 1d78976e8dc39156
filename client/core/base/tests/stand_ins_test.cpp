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
      "\xE2\x9D\xA4\xEF\xB8\x8F \xF0\x9F\x98\x80\xEF\xB8\x8E",  // a heart as an emoji, a face as text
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

// A variation selector that changes how the character before it is drawn (a heart U+FE0F as
// an emoji, a face U+FE0E as text) lends it a stand-in apart from the character alone's, which
// reads back as the character, the selector after it; one that changes nothing leaves it be.
TEST(StandIns, ASelectorThatChangesHowACharacterIsDrawnLendsItAStandInOfItsOwn) {
  const std::string heart = "\xE2\x9D\xA4", grin = "\xF0\x9F\x98\x80", as_emoji = "\xEF\xB8\x8F",
                    as_text = "\xEF\xB8\x8E";
  const char32_t grin_alone = stand_in_for(U'\U0001F600');
  struct Row {
    std::string in;
    char32_t shown;  // the toolkit's first character; 0: a stand-in of its own
  };
  const Row rows[] = {
      {heart, U'\u2764'},
      {heart + as_emoji, 0},
      {heart + as_text, U'\u2764'},
      {grin + as_text, 0},
      {grin + as_emoji, grin_alone},
      {"1" + as_emoji + "\xE2\x83\xA3", U'1'},  // a keycap: its digit stays the atlas's own
      {"\xE4\xB8\x96" + as_emoji, U'\u4E16'},    // no emoji
  };
  for (const Row& r : rows) {
    const std::u32string toolkit = utf8::decode_all(to_toolkit(r.in));
    ASSERT_FALSE(toolkit.empty());
    const std::u32string in = utf8::decode_all(r.in);
    if (r.shown != 0) {
      EXPECT_EQ(toolkit[0], r.shown) << r.in;
    } else {
      EXPECT_GE(toolkit[0], kFirst) << r.in;
      EXPECT_LE(toolkit[0], kLast) << r.in;
      EXPECT_NE(toolkit[0], grin_alone) << r.in;
      EXPECT_EQ(stands_for(toolkit[0]), in[0]) << r.in;
      EXPECT_FALSE(none_needed(r.in)) << r.in;
      EXPECT_EQ(toolkit[0], stand_in_for(lent_under(in[0], r.in.substr(utf8::encode(in[0]).size())))) << r.in;
    }
    EXPECT_EQ(toolkit.substr(1), in.substr(1)) << r.in;
    EXPECT_EQ(from_toolkit(to_toolkit(r.in)), r.in);
  }
}

// Every stand-in lent to characters past U+FFFF from `first` on, as `use`, in this frame.
void fill(char32_t first, Use use = Use::Drawn) {
  for (char32_t c = first; given() < kRoom; ++c) ASSERT_NE(stand_in_for(c, use), utf8::kReplacement);
}

// Each case its own process: the table is the process's.
TEST(StandIns, OnceAllAreLentTheOneUsedLongestAgoOutsideTheLastTwoFramesGoesToTheNewCharacter) {
  fill(0x20000);
  frame_begins();
  frame_begins();  // every one last used two frames ago
  const char32_t kept = stand_in_for(0x20000);          // used again now
  const char32_t longest_ago = stand_in_for(0x20001);   // still the same: looking it up uses it
  EXPECT_EQ(stands_for(longest_ago), U'\U00020001');
  const char32_t lent = stand_in_for(0x30000);
  EXPECT_EQ(lent, kFirst + 2) << "the oldest use: the third character of the fill";
  EXPECT_EQ(stands_for(lent), U'\U00030000');
  EXPECT_EQ(from_toolkit(to_toolkit("\xF0\xA0\x80\x82")), "\xF0\xA0\x80\x82") << "its old character takes another";
  EXPECT_EQ(stand_in_for(0x20000), kept);
  EXPECT_EQ(given(), kRoom);
  EXPECT_GE(lent_again(), 2u);

  // Drawn in this frame or the last: never lent again; held text takes one of those.
  frame_begins();
  for (char32_t s = kFirst; s <= kLast; ++s) stand_in_for(stands_for(s));  // every one drawn now
  EXPECT_EQ(stand_in_for(0x50000), utf8::kReplacement) << "everything was drawn in this frame";
  frame_begins();
  EXPECT_EQ(stand_in_for(0x50000), utf8::kReplacement) << "or the last";
  const char32_t held = stand_in_for(0x50001, Use::Held);
  ASSERT_NE(held, utf8::kReplacement) << "held text comes first";
  EXPECT_EQ(stands_for(held), U'\U00050001');
  frame_begins();
  frame_begins();
  EXPECT_NE(stand_in_for(0x50000), utf8::kReplacement) << "two frames later";
}

TEST(StandIns, HeldTextKeepsItsStandInsWhileShownAndBeyondTheTableGoesInAsReplacement) {
  frame_begins();
  const Projection field("pass\xF0\x9F\x98\x80word\xEE\x80\x80");
  for (int f = 0; f < 4; ++f) {
    frame_begins();
    field.hold();
    fill(0x20000 + static_cast<char32_t>(f) * 0x2000);  // the rest of the table goes to drawn text
    for (char32_t c = 0x30000; c < 0x30000 + kRoom; ++c) stand_in_for(c, Use::Held);
  }
  EXPECT_EQ(Projection(field.text()).toolkit(), field.toolkit()) << "a field shown every frame keeps its stand-ins";
  EXPECT_EQ(from_toolkit(field.toolkit()), field.text());
  EXPECT_EQ(stand_in_for(0x10FFFD, Use::Held), utf8::kReplacement) << "held text of these two frames fills the table";
  EXPECT_EQ(to_toolkit("a\xF4\x8F\xBF\xBD"), "a\xEF\xBF\xBD");
}

// With every stand-in held in this frame, characters past U+FFFF go into a field as U+FFFD;
// the field's own text stays whole through every kind of edit, each as the toolkit leaves
// it (and tells where it acted), and a paste lands as it was given.
TEST(StandIns, AFieldsTextSurvivesEditsWithTheTableFull) {
  frame_begins();
  fill(0x20000, Use::Held);
  const std::string grin = "\xF0\x9F\x98\x80", cool = "\xF0\x9F\x98\x8E", smile = "\xF0\x9F\x99\x82",
                    upside = "\xF0\x9F\x99\x83", r = "\xEF\xBF\xBD";  // r: how each goes in now
  struct Case {
    const char* what;
    std::string text;
    std::string paste;  // typed or pasted in this edit, if anything
    std::string edited;  // the toolkit's text after the edit
    Unedited kept;
    std::string expected;
  };
  const Case cases[] = {
      {"a letter typed after it", "pass" + grin + "word", "", "pass" + r + "wordx", {9, 0}, "pass" + grin + "wordx"},
      {"a letter typed before it", "pass" + grin + "word", "", "xpass" + r + "word", {0, 9}, "xpass" + grin + "word"},
      {"the second of two alike deleted", "a" + grin + cool + "b", "", "a" + r + "b", {2, 1}, "a" + grin + "b"},
      {"the first of two alike deleted", "a" + grin + cool + "b", "", "a" + r + "b", {1, 2}, "a" + cool + "b"},
      {"a paste at the caret", "ab", smile + upside, "a" + r + r + "b", {1, 1}, "a" + smile + upside + "b"},
      {"a paste over everything", grin + cool, smile + upside, r + r, {0, 0}, smile + upside},
      {"a paste the field took in part", "", "x\n" + smile, "x" + r, {0, 0}, "x" + smile},
      {"a typed emoji", "ab", grin, "a" + r + "b", {1, 1}, "a" + grin + "b"},
      {"no caret told", "pass" + grin + "word", "", "pass" + r + "wor", {}, "pass" + grin + "wor"},
  };
  for (const Case& c : cases) {
    const Projection field(c.text);
    if (!c.paste.empty()) (void)pasted(c.paste);
    EXPECT_EQ(field.edited(c.edited, c.kept).text(), c.expected) << c.what;
    EXPECT_EQ(field.edited(c.edited, c.kept).toolkit(), c.edited) << c.what;
  }
  // A paste is read back once: an edit that is not it reads through the table.
  (void)pasted(smile);
  EXPECT_EQ(Projection("").edited(r).text(), smile);
  EXPECT_EQ(Projection("").edited(r).text(), r);
}

}  // namespace
}  // namespace qm::stand_ins
