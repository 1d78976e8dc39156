#pragma once
// Sending local files to the workspace on channel 4. Every upload, whatever started it
// (pickers, dropped files, the history's retry, the clipboard's file offer), runs the same
// way: a pre-check on the starting thread, then one thread of its own per file that
// hashes the file, puts a record on the board, offers it and sends it in chunks of 64 KiB
// with blocking sends (the queue's bound is the only flow control). A folder is packed
// into a ZIP in a private temporary folder first and sent as one file; the archive is
// removed when its upload ends.
//
// For the clipboard's file offer and any other starter with local paths in hand:
//   upload_local_paths(context, paths)   // returns at once; folders are packed off-thread
// or, with the pre-check already done and an id of its own:
//   start_upload_thread(context, path, transfer_id)

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/core/files/transfer_board.hpp"
#include "client/core/link/session_slots.hpp"

namespace qm::native {

// The pre-check: the file's length when an upload of the path may start, or why not.
Result<std::uint64_t, TransferError> check_upload_candidate(SharedTransferBoard& board, bool upload_allowed,
                                                            const std::filesystem::path& path);

// Checks and, if allowed, starts one upload on a new thread; every outcome goes to the
// board. `keep` lives as long as the upload (a folder's temporary archive); `source_folder`
// is what a retry of a folder upload packs again.
void start_upload(const UploadContext& context, const std::filesystem::path& path, std::shared_ptr<void> keep = {},
                  std::optional<std::filesystem::path> source_folder = std::nullopt);

// Starts upload_task on a new detached thread (no pre-check). False when the system
// refused the thread (a notice says so).
bool start_upload_thread(const UploadContext& context, const std::filesystem::path& path, std::string transfer_id,
                         std::shared_ptr<void> keep = {}, std::optional<std::filesystem::path> source_folder = {});

// The body of an upload thread.
void upload_task(const std::filesystem::path& path, const std::string& transfer_id, const UploadContext& context,
                 const std::optional<std::filesystem::path>& source_folder = {});

// A chosen or dropped path: a file through start_upload, a folder packed into a ZIP and
// then through start_upload. Runs on the caller's thread (packing blocks it).
void upload_local_path(const UploadContext& context, const std::filesystem::path& path);

// upload_local_path for each path, in order, on one new thread; returns at once.
void upload_local_paths(const UploadContext& context, std::vector<std::filesystem::path> paths);

// Retrying a record from the history: a folder upload packs its folder again.
void retry_upload(const UploadContext& context, const TransferRecord& record);

}  // namespace qm::native
