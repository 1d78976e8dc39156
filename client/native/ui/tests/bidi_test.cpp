// Texts put in the order they are drawn, left to right: right-to-left runs reversed as
// the bidirectional algorithm orders them, mirrored brackets, numbers kept in their own
// order, the invisible controls gone; texts without right-to-left letters untouched; the
// lines of a wrapped paragraph ordered with the paragraph's direction.

#include "client/native/ui/bidi.hpp"

#include <gtest/gtest.h>

#include <string>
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
      {"arabic", "\u0645\u0631\u062d\u0628\u0627", "\u0627\u0628\u062d\u0631\u0645", true},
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
