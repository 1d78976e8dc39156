#pragma once
// Opening a local file or folder with the application the desktop associates with it.
// Files from the workspace are opened this way, so programs and desktop launchers are
// refused rather than run.

#include <filesystem>
#include <optional>
#include <string>

namespace qm::native {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the application without waiting; empty on success, else the error text
  // "{path}: {system error}".
  virtual std::optional<std::string> open_with_default_app(const std::filesystem::path& path) = 0;
};

// Why the file must not be opened (an executable or a launcher), or empty.
std::optional<std::string> refuse_to_open_reason(const std::filesystem::path& path);

}  // namespace qm::native
