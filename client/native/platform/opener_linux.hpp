#pragma once
// xdg-open, resolved from PATH, given the absolute path as its one argument.

#include "client/native/platform/opener.hpp"

namespace qm::native {

class LinuxOpener final : public Opener {
 public:
  std::optional<std::string> open_with_default_app(const std::filesystem::path& path) override;
};

}  // namespace qm::native
