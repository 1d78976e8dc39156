#pragma once
// Offering the local clipboard's files to the workspace: the list is staged as a whole,
// each file goes up as an ordinary upload, and one format list on channel 3 names the
// files whose upload started, with their transfer ids.

#include <cstdint>
#include <string>

#include "client/core/clipboard/file_stage.hpp"
#include "client/native/clipboard/clipboard_links.hpp"
#include "client/native/platform/clipboard.hpp"

namespace qm::native {

// One path as its own metadata says (a symbolic link is not followed).
clipboard::ClipboardFileCandidate clipboard_file_candidate(const std::string& path);

void offer_clipboard_files(const UploadContext& ctx, std::uint64_t& offer_sequence, platform::Clipboard* clipboard,
                           const ClipboardUploadHooks& hooks, const rt::Sender<MuxPayload>& outbound);

}  // namespace qm::native
