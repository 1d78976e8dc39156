// Texts put in the order they are drawn, left to right: right-to-left runs reversed as
// the bidirectional algorithm orders them, mirrored brackets, numbers kept in their own
// order, Arabic letters joined, the invisible controls gone; texts without right-to-left
// letters untouched; the lines of a wrapped paragraph ordered with the paragraph's
// direction; a peer's text isolated inside the client's line; control characters shown.

#include "client/native/ui/bidi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/core/base/utf8.hpp"

namespace qm::native::ui {
namespace {

TEST(Bidi, LinesComeInTheOrderTheyAreRead) {
  struct Case {
    const char* name;
    std::string logical;
    std::string visual;
    bool reordered;
  };
  const Case cases[] = {
      {"latin", "file report.pdf (2)", "file report.pdf (2)", false},
      {"armenian and greek", "\u0540\u0561\u0575 \u03a9\u03bc\u03ad\u03b3\u03b1", "\u0540\u0561\u0575 \u03a9\u03bc\u03ad\u03b3\u03b1", false},
      {"hebrew", "\u05e9\u05dc\u05d5\u05dd", "\u05dd\u05d5\u05dc\u05e9", true},
      // Joined: each letter in the form its neighbours ask for.
      {"arabic", "\u0645\u0631\u062d\u0628\u0627", "\ufe8e\ufe92\ufea3\ufeae\ufee3", true},
      {"hebrew words", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd", "\u05dd\u05dc\u05d5\u05e2 \u05dd\u05d5\u05dc\u05e9", true},
      // A sender's name first: the line reads left to right, the Hebrew run right to left.
      {"left-to-right paragraph", "Dana: \u05e9\u05dc\u05d5\u05dd world", "Dana: \u05dd\u05d5\u05dc\u05e9 world", true},
      // Numbers keep their digits' order inside a right-to-left line.
      {"number", "\u05e9\u05dc\u05d5\u05dd 2024", "2024 \u05dd\u05d5\u05dc\u05e9", true},
      // The brackets are mirrored, so that they still open towards what they hold.
      {"brackets", "\u05e9\u05dc\u05d5\u05dd (\u05e2\u05d5\u05dc\u05dd)", "(\u05dd\u05dc\u05d5\u05e2) \u05dd\u05d5\u05dc\u05e9", true},
      {"file name", "\u05d3\u05d5\u05d7.pdf", "pdf.\u05d7\u05d5\u05d3", true},
      // Controls steer and are then left out.
      {"right-to-left mark", "a\u200fb", "ab", true},
      {"override", "\u202eabc\u202c!", "cba!", true},
      {"isolate", "x \u2067\u05d0\u05d1\u2069 y", "x \u05d1\u05d0 y", true},
      // A combining mark stays after its base letter.
      {"combining mark", "\u05e9\u05c1\u05dc", "\u05dc\u05e9\u05c1", true},
      // Each line a paragraph of its own.
      {"two paragraphs", "\u05d0\u05d1\nab\n\u05d2\u05d3", "\u05d1\u05d0\nab\n\u05d3\u05d2", true},
      // Broken bytes are U+FFFD where the line is reordered.
      {"broken bytes", "\u05d0\xff\u05d1", "\u05d1\ufffd\u05d0", true},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_reordering(c.logical), c.reordered);
    EXPECT_EQ(visual_order(c.logical), c.visual);
  }
}

// Arabic, Persian and Urdu letters joined as their neighbours ask: initial, medial, final
// and isolated forms, the lam-alef ligature (its second letter drawing nothing), a vowel
// mark letting the letters around it join, and a letter that joins on one side only.
TEST(Bidi, ArabicLettersAreJoined) {
  struct Case {
    const char* name;
    std::string logical;
    std::string visual;
  };
  const Case cases[] = {
      {"salaam, with lam-alef", "\u0633\u0644\u0627\u0645", "\ufee1\ufefc\ufeb3"},
      {"lam-alef alone", "\u0644\u0627", "\ufefb"},
      {"persian pedar", "\u067e\u062f\u0631", "\ufead\ufeaa\ufb58"},
      {"urdu pakistan", "\u067e\u0627\u06a9\u0633\u062a\u0627\u0646",
       "\ufee5\ufe8e\ufe98\ufeb4\ufb90\ufe8e\ufb58"},
      {"vowel mark", "\u0628\u064e\u0628", "\ufe90\ufe91\u064e"},
      {"words apart", "\u0628\u0628 \u0628", "\ufe8f \ufe90\ufe91"},
      // Latin between Arabic words breaks no join of either, and is not shaped.
      {"mixed", "\u0645\u0631\u062d\u0628\u0627 123 world", "world 123 \ufe8e\ufe92\ufea3\ufeae\ufee3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visual_order(c.logical), c.visual);
  }
}

// A peer's text set inside the client's line reads in its own direction, and the line in
// the client's (left to right) whatever the peer's text begins with.
TEST(Bidi, IsolatedPeerTextsKeepTheirOwnDirection) {
  const std::string marhaba = "\u0645\u0631\u062d\u0628\u0627";
  const std::string marhaba_drawn = "\ufe8e\ufe92\ufea3\ufeae\ufee3";
  const std::string dana = "\u05d3\u05e0\u05d4", dana_drawn = "\u05d4\u05e0\u05d3";
  const std::string shalom = "\u05e9\u05dc\u05d5\u05dd", shalom_drawn = "\u05dd\u05d5\u05dc\u05e9";
  struct Case {
    const char* name;
    std::string logical;
    std::string visual;
  };
  const Case cases[] = {
      // Without the isolates: "Ar: 123 <marhaba> world".
      {"arabic message", "Ar: " + isolated(marhaba + " 123 world"), "Ar: world 123 " + marhaba_drawn},
      // Without: the line right to left, "hello 12 :<dana>".
      {"hebrew sender", isolated(dana) + ": " + isolated("hello 12"), dana_drawn + ": hello 12"},
      // Without: "Name: <shalom>!".
      {"closing mark", "Name: " + isolated(shalom + "!"), "Name: !" + shalom_drawn},
      {"sentence", isolated(dana) + " must change the temporary password before connecting.",
       dana_drawn + " must change the temporary password before connecting."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(needs_reordering(c.logical));
    EXPECT_EQ(visual_order(c.logical), c.visual);
  }
}

// A peer's own directional controls do nothing in what is drawn: none closes its isolate,
// turns the client's words or the line, or turns the peer's own letters.
TEST(Bidi, PeersDirectionalControlsAreInert) {
  const std::string dana = "\u05d3\u05e0\u05d4", dana_drawn = "\u05d4\u05e0\u05d3";
  struct Case {
    const char* name;
    std::string from, text;
    std::string visual;
  };
  const Case cases[] = {
      // Without: "Evehello world :".
      {"its PDI, then an override", "Eve\u2069\u202e", "hello world", "Eve: hello world"},
      {"its PDI, then an embedding", "Eve\u2069\u202b", "hello world", "Eve: hello world"},
      // Without: "hello world :Eve", the line right to left.
      {"its PDI, then a right-to-left mark", "Eve\u2069\u200f", "hello world", "Eve: hello world"},
      {"its PDI, then an Arabic letter mark", "Eve\u2069\u061c", "hello world", "Eve: hello world"},
      {"the message's PDI, then a mark", "Eve", "hello world\u2069\u200f", "Eve: hello world"},
      // Without: "evE: hello world", and the Hebrew in the order stored.
      {"an override over its letters", "\u202eEve", "hello world", "Eve: hello world"},
      {"a left-to-right override over Hebrew", "\u202d" + dana + "\u202c", "hello world", dana_drawn + ": hello world"},
      // Without: "hello world :<dana>", the client's PDI taken, the rest in the name's isolate.
      {"an isolate of its own left open", dana + "\u2066", "hello world", dana_drawn + ": hello world"},
      // Without: "Eve\nhello world :<dana>", the line feed ending the isolate.
      {"a line feed", "Eve\n" + dana, "hello world", "Eve\n" + dana_drawn + ": hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visual_order(isolated(c.from) + ": " + isolated(c.text)), c.visual);
  }
}

// Control characters other than the line feed and the tab become one mark each (the
// carriage return none); everything else, UTF-8 that merely begins with the same bytes
// included, stays.
TEST(Bidi, ControlCharactersAreMadeVisible) {
  const std::string r = "\ufffd";
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\0b", 3), "a" + r + "b"},
      {"a\r\nb\rc", "a\nbc"},
      {"\v\f\x1b\x7f", r + r + r + r},
      {"line\u2028sep\u2029par\u0085nel\u009f", "line" + r + "sep" + r + "par" + r + "nel" + r},
      {"tab\tfeed\n", "tab\tfeed\n"},
      {"\u00a0\u00e9\u2026\u2027\u202a", "\u00a0\u00e9\u2026\u2027\u202a"},
      {"cut \xc2", "cut \xc2"},
      {"cut \xe2\x80", "cut \xe2\x80"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string storage;
    EXPECT_EQ(visible_controls(in, storage), out) << testing::PrintToString(in);
  }
}

// A right-to-left paragraph broken into lines: its second line begins with Latin words,
// yet it is ordered as part of a right-to-left paragraph (alone it would read the other way).
TEST(Bidi, WrappedLinesKeepTheirParagraphsDirection) {
  const std::string paragraph = "\u05e9\u05dc\u05d5\u05dd abc def \u05e2\u05d5\u05dc\u05dd";
  const std::string_view p(paragraph);
  const std::size_t cut = p.find("abc");
  const std::vector<std::string_view> lines = {p.substr(0, cut - 1), p.substr(cut)};
  const std::vector<std::string> shown = visual_lines(p, lines);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "\u05dd\u05d5\u05dc\u05e9");
  EXPECT_EQ(shown[1], "\u05dd\u05dc\u05d5\u05e2 abc def");
  EXPECT_EQ(visual_order(lines[1]), "abc def \u05dd\u05dc\u05d5\u05e2");
  // A line that is not a part of the paragraph is left as it is.
  const std::string other = "\u05d0\u05d1";
  const std::string_view stray[] = {other};
  EXPECT_EQ(visual_lines(p, stray).front(), other);
}

}  // namespace
}  // namespace qm::native::ui
