#pragma once
// File and folder choosers. The client has no dialogs of its own: it runs an external
// dialog tool and reads the chosen paths from its standard output. pick_paths blocks its
// thread while the dialog is open, so it runs on picker threads only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::native {

enum class PickMode : std::uint8_t { Files, Folder };

inline constexpr std::string_view kPickFilesTitle = "Choose files to upload to your Quillmarsh session";
inline constexpr std::string_view kPickFolderTitle = "Choose a folder to upload to your Quillmarsh session";
inline constexpr std::string_view kPickDownloadsTitle = "Choose where Quillmarsh should save downloads";

class Pickers {
 public:
  virtual ~Pickers() = default;
  // The chosen paths; empty when the user cancelled, the tool failed or no tool exists.
  virtual std::vector<std::filesystem::path> pick_paths(PickMode mode, std::string_view title) = 0;
};

// The argument lists after the program (the title passed unchanged).
std::vector<std::string> build_zenity_picker(PickMode mode, std::string_view title);
std::vector<std::string> build_kdialog_picker(PickMode mode, std::string_view title, const std::string& start_dir);

// Lines (LF breaks; a CR before the LF belongs to the break), trimmed, empty ones dropped.
std::vector<std::string> split_picker_output(std::string_view text);
// kdialog prints a multiple choice on one line separated by blanks: one line holding a
// blank that names nothing on disk is split at runs of Unicode white space.
std::vector<std::string> parse_kdialog_output(std::string_view text);

// $HOME/Downloads when that is a folder, else $HOME, else ".".
std::string default_downloads_dir();

}  // namespace qm::native
