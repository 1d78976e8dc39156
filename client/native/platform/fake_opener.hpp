#pragma once
// An opener for tests: records the paths, refuses as the real one does, starts nothing.

#include <mutex>
#include <vector>

#include "client/native/platform/opener.hpp"

namespace qm::native {

class FakeOpener final : public Opener {
 public:
  std::optional<std::string> open_with_default_app(const std::filesystem::path& path) override {
    if (auto why = refuse_to_open_reason(path)) return path.string() + ": " + *why;
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(path);
    return std::nullopt;
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
};

}  // namespace qm::native
