#pragma once
// Text as it is drawn: a line that holds right-to-left letters (Hebrew, Arabic and the
// like) comes in the order it is read on screen, left to right, by the Unicode
// bidirectional algorithm (GNU FriBidi). Only what is drawn is reordered: text kept, sent
// or logged stays in its logical order. A paragraph's direction is that of its first
// strong letter, and the lines broken from it are ordered with the paragraph's levels.
// Brackets and other mirrored characters are mirrored in right-to-left runs; the
// invisible directional marks, embeddings and isolates are left out once they have
// done their work. Arabic letters (Arabic, Persian, Urdu) are joined: each becomes the
// presentation form (initial, medial, final, isolated; lam-alef ligatures) its
// neighbours ask for. Not done: combining marks are drawn after their base as the font
// advances them.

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

// A peer's text (a name, a message) inside a line or sentence the client composes: set
// between FSI (U+2068) and PDI (U+2069), so that it reads in its own direction (that of
// its first strong letter) and leaves the direction of the client's own words (the
// interface's, left to right) alone. The peer's own directional marks, embeddings,
// overrides and isolates are left out, so that none of them closes the isolate early,
// takes its PDI or turns anything; each of its lines is isolated, as a line feed ends
// the paragraph. For what is drawn only: the isolates draw nothing and take no room.
std::string isolated(std::string_view peer_text);

// `text` with each control character other than the line feed and the tab (C0, DEL, C1,
// the line and paragraph separators) drawn as one replacement mark (U+FFFD), and the
// carriage return left out, as the toolkit leaves it out: none of them begins a line or
// stops one, whatever bytes a peer sends. `text` itself when it holds none, else the
// result is in `storage`.
std::string_view visible_controls(std::string_view text, std::string& storage);

}  // namespace qm::native::ui
