#pragma once
// What the clipboard thread of a session is handed by the session start-up.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/base/result.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/core/link/session_links.hpp"

namespace qm::native {

// What offering pasted files needs of file transfer. Either may be left empty: without
// `start_upload` every file is refused as not uploadable, without `live_transfers` none
// counts as live.
struct ClipboardUploadHooks {
  // Checks one local path as an upload (writing its own audit lines) and, when it is
  // accepted, starts its upload on a thread of its own. Gives the new transfer id, or the
  // user text of the refusal.
  std::function<Result<std::string, std::string>(const UploadContext&, const std::string& path)> start_upload;
  // The transfers on the board that are pending or active.
  std::function<std::size_t(const UploadContext&)> live_transfers;
};

struct ClipboardLinks {
  std::optional<UploadContext> upload;                 // paste-in and upload both granted
  std::optional<rt::Receiver<std::string>> cut_text;   // copy-out granted: the remote side's clipboard
  SharedFlag clipboard_sync_active;
  rt::Receiver<MuxPayload> inbound;
  rt::Sender<MuxPayload> outbound;
  std::shared_ptr<const rfb::RfbSessionHandle> rfb;
  SharedFlag file_paste_requested;
  bool copy_out = false;
  bool paste_in = false;
  ClipboardUploadHooks uploads;
};

}  // namespace qm::native
