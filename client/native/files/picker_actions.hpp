#pragma once
// What the upload buttons, the downloads-folder row, the upload shortcut and files
// dropped on the window do. The pickers block while their dialog is open, so each runs
// on a thread of its own with its own copy of the session's UploadContext.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/core/link/session_slots.hpp"

namespace qm::native {

enum class PickerAction : std::uint8_t { UploadFiles, UploadFolder, DownloadsDir };

void pick_files_to_upload(const UploadContext& context);
void pick_folder_to_upload(const UploadContext& context);
void pick_downloads_dir(const UploadContext& context);

// Starts the action's picker on a new detached thread; returns at once.
void start_picker_thread(PickerAction action, const UploadContext& context);

// Files dropped on the window, in order (an item without a local path has none). Runs on
// the GUI thread: the uploads themselves, and the packing of folders, go to a thread.
void handle_dropped_files(const UploadContext& context, const std::vector<std::optional<std::string>>& dropped);

}  // namespace qm::native
