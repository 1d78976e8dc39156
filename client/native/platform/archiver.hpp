#pragma once
// Packing a folder into a ZIP archive for upload. Blocking: callers run it on a thread of
// their own so the window keeps drawing.

#include <filesystem>
#include <optional>
#include <string>

namespace qm::native {

class Archiver {
 public:
  virtual ~Archiver() = default;
  // Writes `zip` (which must not exist yet) holding the folder's tree under its own name.
  // Empty on success, else an error text that names no path.
  virtual std::optional<std::string> pack(const std::filesystem::path& folder, const std::filesystem::path& zip) = 0;
};

}  // namespace qm::native
