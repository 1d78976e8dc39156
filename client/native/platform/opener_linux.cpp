/*
 * Opens a file through xdg-open. The path is made absolute, screened by file type, permission bits
 * and extension, and only then handed to a detached process; failures come back as text that
 * starts with the path.
 */
#include "client/native/platform/opener_linux.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/native/platform/process.hpp"

namespace qm::native {

std::optional<std::string> refuse_to_open_reason(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // the opener reports it
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // One execute bit for anybody is enough: mode 0644 passes, 0744 is refused.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return "refusing to open an executable file";
  std::string ext = path.extension().string();
  // Lower case makes "Setup.EXE" match ".exe"; unsigned char keeps the argument in tolower's
  // range.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".desktop" || ext == ".appimage" || ext == ".exe" || ext == ".msi" || ext == ".bat" || ext == ".cmd" ||
      ext == ".lnk" || ext == ".jar" || ext == ".sh" || ext == ".run") {
    return "refusing to open a program or launcher";
  }
  return std::nullopt;
}

std::optional<std::string> LinuxOpener::open_with_default_app(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // If the path cannot be made absolute, the one given is used as it stands.
  if (ec) abs = path;
  if (auto why = refuse_to_open_reason(abs)) return abs.string() + ": " + *why;
  auto tool = resolve_on_path("xdg-open");
  if (!tool) return abs.string() + ": " + std::strerror(ENOENT) + " (os error " + std::to_string(ENOENT) + ")";
  if (auto err = spawn_detached({tool->string(), abs.string()})) return abs.string() + ": " + *err;
  return std::nullopt;
}

}  // namespace qm::native
