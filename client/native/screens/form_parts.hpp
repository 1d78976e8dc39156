#pragma once
// Pieces the account screens share: the scrolling frame, the logo, the primary button
// that disables itself while busy, the error and notice lines.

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
// A primary button, `width` × `height` at least, disabled while `busy`.
bool primary_button(const ui::Column& col, const char* id, std::string_view label, float width, float height,
                    float text_size, bool busy, bool strong = true);
// The error, when there is one, bounded (shown_text) and centred in lines that fit the column.
void error_line(const ui::Column& col, const std::optional<std::string>& error);
void label(std::string_view text);
// A centred link.
bool centered_link(const ui::Column& col, const char* id, std::string_view text, ImU32 color);

}  // namespace qm::native::forms
