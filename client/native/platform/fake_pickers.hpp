/*
 * Hands out queued path lists first in, first out, one per pick whatever its mode or title; one
 * mutex guards both queue and record, so a test may queue and inspect from another thread.
 */
#pragma once
// Pickers for tests: answers from a script, and a record of what was asked.

#include <deque>
#include <mutex>
#include <utility>

#include "client/native/platform/pickers.hpp"

namespace qm::native {

class FakePickers final : public Pickers {
 public:
  void queue_answer(std::vector<std::filesystem::path> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(paths));
  }
  std::vector<std::pair<PickMode, std::string>> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  std::vector<std::filesystem::path> pick_paths(PickMode mode, std::string_view title) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.emplace_back(mode, std::string(title));
    // With one answer queued, a second pick returns no paths at once, yet is still recorded above.
    if (answers_.empty()) return {};
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::filesystem::path>> answers_;
  std::vector<std::pair<PickMode, std::string>> asked_;
};

}  // namespace qm::native
