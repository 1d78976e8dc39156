#pragma once
// The transfers drawer: the session's running and recent transfers with their progress,
// the newest notice, the upload and downloads-folder actions, and on request the audit
// view. Drawn on the GUI thread from a snapshot of the board; the board's lock is never
// held while drawing, and every picker runs on a thread of its own.

#include "client/core/link/session_slots.hpp"

namespace qm::native {

void transfer_list_panel(bool& open, const UploadContext& context, bool& show_audit);

}  // namespace qm::native
