/*
 * Turns dialog choices and window drops into uploads or a new downloads folder, reporting on the
 * session's board through notices and audit lines. A picker body blocks on the installed pickers
 * and then works on the paths it gets, an empty list meaning nothing was chosen. Button actions
 * reach these bodies through a detached thread, while drops are sorted on the calling thread and
 * handed on as one batch.
 */
#include "client/native/files/picker_actions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "client/native/files/file_facilities.hpp"
#include "client/native/files/uploads.hpp"
#include "client/native/settings/settings.hpp"

namespace qm::native {

void pick_files_to_upload(const UploadContext& context) {
  const auto paths = file_facilities().pickers->pick_paths(PickMode::Files, kPickFilesTitle);
  for (const auto& p : paths) upload_local_path(context, p);
  if (!paths.empty()) {
    push_audit_line(*context.board, "ui-picker: queued " + std::to_string(paths.size()) + " selected file(s)");
  }
}

void pick_folder_to_upload(const UploadContext& context) {
  const auto paths = file_facilities().pickers->pick_paths(PickMode::Folder, kPickFolderTitle);
  // The folder goes in as a single path; entries after the first are ignored.
  if (!paths.empty()) upload_local_path(context, paths.front());
}

void pick_downloads_dir(const UploadContext& context) {
  const auto paths = file_facilities().pickers->pick_paths(PickMode::Folder, kPickDownloadsTitle);
  if (paths.empty()) return;
  const std::filesystem::path& dir = paths.front();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is copied first because the calls that build the notice may overwrite it.
    const int e = errno;
    push_notice(*context.board,
                "could not set downloads dir: " + std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    push_notice(*context.board, "not a directory; downloads dir unchanged");
    return;
  }
  {
    // The lock covers the assignment alone, so neither the notice nor the saving of the settings
    // runs while this scope holds the board.
    std::lock_guard<std::mutex> lock(context.board->mutex);
    context.board->board.downloads_dir = dir;
  }
  push_notice(*context.board, "downloads \u2192 " + dir.string());
  // The board already has the new folder, so a failed save costs only the memory of it across
  // launches.
  auto saved = update_settings([&](PersistedSettings& s) { s.downloads_dir = dir.string(); });
  if (!saved.ok()) {
    push_notice(*context.board, "downloads dir set but not saved across launches: " + saved.error().message());
  }
}

void start_picker_thread(PickerAction action, const UploadContext& context) {
  try {
    // Both values are captured by copy: the detached thread may outlive the caller's context, and
    // its copy shares ownership of the board.
    std::thread([action, context] {
      switch (action) {
        case PickerAction::UploadFiles: pick_files_to_upload(context); break;
        case PickerAction::UploadFolder: pick_folder_to_upload(context); break;
        case PickerAction::DownloadsDir: pick_downloads_dir(context); break;
      }
    }).detach();
  } catch (const std::system_error&) {
    push_notice(*context.board, "the file chooser could not start: the system refused a new thread");
  }
}

void handle_dropped_files(const UploadContext& context, const std::vector<std::optional<std::string>>& dropped) {
  if (dropped.empty()) return;
  if (!context.abilities.file_upload) {
    push_notice(*context.board, "drop ignored - upload disabled by session policy");
    return;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& item : dropped) {
    if (item) {
      paths.emplace_back(*item);
    } else {
      push_notice(*context.board, "drop ignored - no local file path");
    }
  }
  if (paths.empty()) return;
  // The count is taken before the move empties the vector.
  const std::size_t n = paths.size();
  upload_local_paths(context, std::move(paths));
  push_audit_line(*context.board, "ui-drop: queued " + std::to_string(n) + " file(s)");
}

}  // namespace qm::native
