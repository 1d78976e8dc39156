#pragma once
// Pieces the account screens share: the scrolling frame, the heading with the logo, the
// primary button that disables itself while busy, the error and notice lines.

#include <imgui.h>

#include <optional>

#include <string>
#include <string_view>

#include "client/native/ui/widgets.hpp"
#include "client/native/session/gui_texture.hpp"

namespace qm::native::forms {

// A child area as large as what is left of the panel, scrolling when its content is
// taller or wider, so the buttons stay reachable in a small window.
void begin_scroll(const char* id);
void end_scroll();

void logo(const ui::Column& col, const GuiTexture* logo, float side);

// The room around a heading's parts, which differs from form to form.
struct HeadingSpaces {
  float above = 28.0f;       // over the logo
  float after_title = 6.0f;  // between the title and the text
  float text_size = 13.0f;
  float below = 24.0f;       // under the text
};
// A form's top: the column held at its width, the logo, the step's title and what it asks
// of the user.
void heading(const ui::Column& col, const GuiTexture* logo, std::string_view title, std::string_view text,
             const HeadingSpaces& spaces = {});
// A primary button, `width` × `height` at least, disabled while `busy`.
bool primary_button(const ui::Column& col, const char* id, std::string_view label, float width, float height,
                    float text_size, bool busy, bool strong = true);
// The error, when there is one, bounded (shown_text) and centred in lines that fit the column.
void error_line(const ui::Column& col, const std::optional<std::string>& error);
void label(std::string_view text);
// A centred link.
bool centered_link(const ui::Column& col, const char* id, std::string_view text, ImU32 color);

}  // namespace qm::native::forms
