#pragma once
// The clipboard's pasted files go up through file transfer's own upload path: the same
// pre-check (and its audit lines), the same process-wide "nx-" ids and one upload thread
// per file, so a pasted file is recorded, offered, chunked and finished exactly like a
// picked or dropped one.

#include "client/native/clipboard/clipboard_links.hpp"

namespace qm::native {

ClipboardUploadHooks clipboard_file_upload_hooks();

}  // namespace qm::native
