#pragma once
// An archiver for tests: writes the scripted bytes (or fails with the scripted text).

#include <fstream>
#include <optional>
#include <string>

#include "client/native/platform/archiver.hpp"

namespace qm::native {

class FakeArchiver final : public Archiver {
 public:
  std::optional<std::string> failure;
  std::string contents = "PK-fake";
  std::optional<std::string> pack(const std::filesystem::path&, const std::filesystem::path& zip) override {
    if (failure) return failure;
    std::ofstream(zip, std::ios::binary) << contents;
    return std::nullopt;
  }
};

}  // namespace qm::native
