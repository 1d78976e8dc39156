#pragma once
// The pickers on Linux: zenity, then kdialog, the first found on PATH is the only one run.

#include "client/native/platform/pickers.hpp"

namespace qm::native {

class LinuxPickers final : public Pickers {
 public:
  std::vector<std::filesystem::path> pick_paths(PickMode mode, std::string_view title) override;
};

}  // namespace qm::native
