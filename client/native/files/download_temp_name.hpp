#pragma once
// The name of a download's temporary file while it arrives, apart from the handler that
// writes it, for what only looks at a downloads folder.

#include <string_view>

namespace qm::native {

// A download's temporary file: this prefix and six letters or digits (mkostemp's).
inline constexpr std::string_view kDownloadTempPrefix = ".quillmarsh-download-";

inline bool is_download_temp_name(std::string_view name) {
  if (!name.starts_with(kDownloadTempPrefix) || name.size() != kDownloadTempPrefix.size() + 6) return false;
  for (char c : name.substr(kDownloadTempPrefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace qm::native
