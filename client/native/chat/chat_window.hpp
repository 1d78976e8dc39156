#pragma once
// The session's chat window, "Quillmarsh chat": the recipients, the conversation so far,
// a text field and "Send". Drawn on the GUI thread inside the frame's UiState lock; the
// ChatState lock is taken for one short step at a time and never held while waiting.

#include <optional>

#include "client/core/link/session_slots.hpp"

namespace qm::native {

// The window's content: "Chat denied by session policy" without the ability, "Chat is
// connecting" until the link exists, else the recipients and the conversation. Ctrl+Enter
// in the text field sends, as "Send" does.
void chat_window(bool chat_granted, const std::optional<ChatLink>& link);

// The movable window (default 520 x 440) with its close button bound to `open`.
void show_chat_window(bool& open, bool chat_granted, const std::optional<ChatLink>& link);

}  // namespace qm::native
