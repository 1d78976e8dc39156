#pragma once
// The command palette, "Quillmarsh command palette": the session's hidden controls as a
// row of buttons, the session's features with their grant state, and the shortcuts. Its
// buttons only raise flags of the frame (and start the upload picker); the frame acts on
// them.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/link/abilities.hpp"
#include "client/core/link/session_slots.hpp"

namespace qm::native {

enum class PaletteAction : std::uint8_t { UploadFiles, TransferHistory, ZoomDisplay, Diagnostics, Chat, Disconnect };

// Starts the upload file picker on a thread of its own with a copy of the context.
using UploadPickerStarter = std::function<void(UploadContext)>;

struct PaletteInputs {
  std::optional<UploadContext> upload;  // copied out of the upload slot by the frame
  bool& show_transfers;
  bool& show_fit_controls;
  bool& show_diagnostics;
  bool& show_chat;
  bool& disconnect;  // false at the start of each frame
  Abilities abilities;
  UploadPickerStarter start_upload_picker;  // may be empty
};

// What a click on one button does. Buttons set flags, never clear them.
void apply_palette_action(PaletteAction action, PaletteInputs& in);

// The six features of the grid with their grant state, in order.
std::vector<std::pair<std::string_view, bool>> session_features(const Abilities& abilities);

inline constexpr std::string_view kUploadDisabledNotice = "upload disabled by session policy";

// The palette's content (Dear ImGui).
void command_palette(PaletteInputs& in);

// The window: not collapsible or resizable, 420 points wide, anchored at the window's
// centre, its close button bound to `open`.
void show_command_palette(bool& open, PaletteInputs& in);

}  // namespace qm::native
