#include "client/native/app/clipboard_file_uploads.hpp"

#include <mutex>

#include "client/core/files/transfer_board.hpp"
#include "client/native/files/uploads.hpp"

namespace qm::native {

ClipboardUploadHooks clipboard_file_upload_hooks() {
  ClipboardUploadHooks hooks;
  hooks.start_upload = [](const UploadContext& ctx, const std::string& path) -> Result<std::string, std::string> {
    if (!ctx.board) return Err{std::string("file upload is not available")};
    auto checked = check_upload_candidate(*ctx.board, ctx.abilities.file_upload, path);
    if (!checked.ok()) return Err{transfer_error_message(checked.error())};
    std::string id = next_upload_transfer_id();
    // A refused thread has already put its own notice on the board; the file then is
    // not announced to the workspace.
    if (!start_upload_thread(ctx, path, id)) return Err{std::string("upload could not start")};
    return id;
  };
  hooks.live_transfers = [](const UploadContext& ctx) -> std::size_t {
    if (!ctx.board) return 0;
    std::lock_guard<std::mutex> lock(ctx.board->mutex);
    return live_transfer_count(ctx.board->board);
  };
  return hooks;
}

}  // namespace qm::native
