#pragma once
// The session frame's print prompt: while the session's PrintBoard holds jobs, a window
// "Quillmarsh — Print job received" shows the head job with the printer panel; after
// drawing, Print or Cancel is acted on (a print thread is started for Print).

#include "client/core/link/session_links.hpp"

namespace qm::native {

// GUI thread, inside the UiState lock. Lock order: print slot, then the board.
void print_prompt(const SessionLinks& links);

}  // namespace qm::native
