#pragma once
// Text as it is drawn: a line that holds right-to-left letters (Hebrew, Arabic and the
// like) comes in the order it is read on screen, left to right, by the Unicode
// bidirectional algorithm (GNU FriBidi). Only what is drawn is reordered: text kept, sent
// or logged stays in its logical order. A paragraph's direction is that of its first
// strong letter, and the lines broken from it are ordered with the paragraph's levels.
// Brackets and other mirrored characters are mirrored in right-to-left runs; the
// invisible directional marks, embeddings and isolates are left out once they have
// done their work. Not done: Arabic letters keep their isolated forms (they are not
// joined), and combining marks are drawn after their base as the font advances them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::native::ui {

// Whether reordering could change `text`: it holds a right-to-left letter or a
// directional control. Most texts do not, and are drawn as they are.
bool needs_reordering(std::string_view text);

// The lines of one paragraph (`paragraph` holds no line feed; `lines` are consecutive
// parts of it, first to last, as wrapping broke it), each in the order it is drawn.
std::vector<std::string> visual_lines(std::string_view paragraph, std::span<const std::string_view> lines);

// `text` in the order it is drawn, each of its lines (ended by line feeds) a paragraph.
std::string visual_order(std::string_view text);

}  // namespace qm::native::ui
