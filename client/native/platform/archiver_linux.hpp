#pragma once
// The folder archive made in-process with libzip: entries "{folder name}/{relative path}",
// directories included (an empty folder still gives a valid archive), symbolic links and
// special files left out, never followed.

#include "client/native/platform/archiver.hpp"

namespace qm::native {

class LinuxArchiver final : public Archiver {
 public:
  std::optional<std::string> pack(const std::filesystem::path& folder, const std::filesystem::path& zip) override;
};

}  // namespace qm::native
