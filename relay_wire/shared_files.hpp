#pragma once
// The file-transfer subsystem's key matcher for the completion message, whose keys the
// relay's "file_complete" shares. It lives here until that subsystem's own copy and this
// one are merged into one.

#include <array>
#include <cstddef>
#include <string_view>

namespace qm::relay {

inline constexpr std::array<std::string_view, 3> kFileCompleteKeys = {"transfer_id", "success", "reason"};

// The field position of a completion key (0 to 2), or 3 for a key the caller skips.
constexpr std::size_t identify_file_msg_field(std::string_view key) {
  for (std::size_t i = 0; i < kFileCompleteKeys.size(); ++i) {
    if (kFileCompleteKeys[i] == key) return i;
  }
  return kFileCompleteKeys.size();
}

}  // namespace qm::relay
