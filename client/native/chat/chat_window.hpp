#pragma once
// The session's chat window, "Quillmarsh chat": the recipients, the conversation so far,
// a text field and "Send". Drawn on the GUI thread inside the frame's UiState lock; the
// ChatState lock is taken for one short step at a time and never held while waiting.

#include <optional>

#include "client/core/link/session_slots.hpp"
#include "input_bridge/input_event.hpp"

namespace qm::native {

// Whether the frame's input holds an Enter press with Ctrl held (the send gesture, when
// the text field loses focus with it).
bool ctrl_enter_pressed(const input::RawInput& input);

// The window's content: "Chat denied by session policy" without the ability, "Chat is
// connecting" until the link exists, else the recipients and the conversation.
void chat_window(bool chat_granted, const std::optional<ChatLink>& link, bool ctrl_enter);

// The movable window (default 520 x 440) with its close button bound to `open`.
void show_chat_window(bool& open, bool chat_granted, const std::optional<ChatLink>& link, bool ctrl_enter);

}  // namespace qm::native
