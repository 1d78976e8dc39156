#pragma once
// The few widgets the screens are built from, drawn with the palette's outlines:
// text in a given size/weight/colour, filled buttons, single-line fields, links, the
// spinner, and a fixed-width column centred in the panel.

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/native/ui/fonts.hpp"
#include "client/native/ui/theme.hpp"

namespace qm::native::ui {

struct TextStyle {
  float size = kBodySize;
  Weight weight = Weight::Regular;
  ImU32 color = kInk;
  bool italic = false;
};

inline TextStyle strong(float size, ImU32 color) { return {size, Weight::Bold, color, false}; }
inline TextStyle plain(float size, ImU32 color = kInk) { return {size, Weight::Regular, color, false}; }

// Moves the cursor down by `points`, on top of the spacing after the last item.
void add_space(float points);

// Texts are drawn as given, never through a format string: texts from peers and users
// with any characters ("%", "##", "###") show whole and change no id. Every text drawn or
// measured here asks for the glyphs its font lacks (fonts.hpp), and is drawn with its
// lines in reading order (bidi.hpp); sizes are those of the text as drawn.
//
// One text call draws at most kMaxDrawnChars characters. The toolkit sets aside four
// vertices for each character of a text at once, and a draw command can address 65,536:
// past about 16,000 characters one call breaks the frame, whatever the renderer. Texts a
// peer can make long are bounded before they are drawn (shown_text, or broken into lines
// as the chat does); this bound only keeps any other text from taking the window down.
inline constexpr std::size_t kMaxDrawnChars = 12000;
// `text` cut to kMaxDrawnChars characters.
std::string_view drawable(std::string_view text);

ImVec2 text_size(std::string_view text, const TextStyle& style);
// The size of `text` drawn in the current font as these widgets draw it (a progress bar's
// overlay, a selectable's label): a text measured to place it is measured so too, never
// handed to the toolkit as it is kept, which measures each character past U+FFFF as
// U+FFFD and asks for no glyph.
ImVec2 label_size(std::string_view text);
void text(std::string_view text, const TextStyle& style);
// Line `line` of `paragraph` (a part of it, as wrapped_lines broke it) drawn as text()
// draws, in the order it reads within its paragraph. The text they are parts of has its
// control characters made visible already (visible_controls in bidi.hpp), as a text that
// wrapped_lines breaks has.
void paragraph_line(std::string_view paragraph, std::string_view line, const TextStyle& style);
// `text` placed by hand: drawn into `list` at `pos` in `font` at its own size.
void draw_text(ImDrawList* list, ImFont* font, ImVec2 pos, ImU32 color, std::string_view text);
// `text` wrapped at the right edge of the window's content.
void wrapped_text(std::string_view text, const TextStyle& style);
// The lines `text` takes at most `width` wide in `font` (at its own size), as the toolkit
// wraps: a line ends at a line feed or before the word that would pass the width; a word
// wider than a line is broken between characters; blanks at the start of a wrapped line
// are left out. At least one line, empty for an empty text.
std::vector<std::string_view> wrapped_lines(ImFont* font, std::string_view text, float width);
// While the last item is hovered: `text` in a tooltip, wrapped at 40 em.
void hover_tooltip(std::string_view text);
// A selectable row labelled `label` (several lines allowed) and identified by `id` alone.
bool selectable(const char* id, std::string_view label, bool selected);
// The value a combo box shows: call right after a BeginCombo(..., ImGuiComboFlags_CustomPreview)
// block (after its EndCombo when it was open).
void combo_preview(std::string_view shown);
// A progress bar with `overlay` beside its fill, as ImGui places its own overlay.
void progress_bar(float fraction, ImVec2 size, std::string_view overlay);

// `text` cut at a character boundary and ended with "..." so that it is at most
// `max_width` wide; unchanged when it fits, empty when not even "..." fits. One measuring
// pass: texts of any length cost no more.
std::string elide_to_width(ImFont* font, float size, std::string_view text, float max_width);
std::string elide_to_width(std::string_view text, const TextStyle& style, float max_width);

// A column `width` wide, centred in the space left in the current window: left margin
// max(0, (available - width) / 2). Items inside are left-aligned.
struct Column {
  float x = 0;  // window-local cursor x of the column's left edge
  float width = 0;
};
Column begin_column(float width);
void end_column();
// Puts the cursor so that an item `item_width` wide is centred in the column.
void center_next(const Column& column, float item_width);
// `text` in lines no wider than the column (wrapped_lines), each centred.
void centered_text(const Column& column, std::string_view text, const TextStyle& style);

// A button with its own fill and text style, at least `min_size`, outlined by state;
// inside BeginDisabled() it is drawn at the theme's disabled alpha.
bool filled_button(const char* id, std::string_view label, const TextStyle& style, ImVec2 min_size, ImU32 fill);
// The theme's ordinary button (faint fill), text in `color`.
bool plain_button(const char* id, std::string_view label, ImU32 color = kInk);
ImVec2 plain_button_size(std::string_view label);

// ImGui's text input (InputTextEx's `size` and `flags`) over `value`, a text as it is
// kept, characters past U+FFFF included: the toolkit edits a copy with their stand-ins
// (U+FFFD where none is free), and only what the user changes comes back into `value`,
// with the characters typed or pasted themselves; the rest of `value` stays as it was.
// Undo and redo (Ctrl+Z; Ctrl+Y or Ctrl+Shift+Z) work over `value` itself, and a cut or copy
// takes the selection from it, so what comes back or reaches the clipboard is what the user
// had, whatever the stand-ins stand for by then. Asks for the glyphs of an unmasked value.
// True when it changed.
bool kept_text_input(const char* id, std::string& value, ImVec2 size, ImGuiInputTextFlags flags);

// A single-line text field `width` wide with 8/6 inner margins; `masked` hides the text.
bool text_field(const char* id, std::string& value, float width, bool masked);

// A multi-line text box of `size` (ImGui's InputTextMultiline over kept_text_input): while
// it does not have the caret, its right-to-left text reads in reading order.
bool text_box(const char* id, std::string& value, ImVec2 size);

// A text link: underlined while hovered, the hand pointer over it.
bool link(const char* id, std::string_view label, const TextStyle& style);

void spinner(float size, ImU32 color);

}  // namespace qm::native::ui
