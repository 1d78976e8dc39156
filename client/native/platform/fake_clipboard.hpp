#pragma once
// An in-memory clipboard for tests: what is written can be read back, tests put content
// on it as "another program" would, and each operation can be made to fail (a read as
// one whose owner did not answer in time).

#include <atomic>
#include <mutex>
#include <optional>

#include "client/native/platform/clipboard.hpp"

namespace qm::platform {

class FakeClipboard final : public Clipboard {
 public:
  Result<ClipboardText, ReadFailure> read_text() override {
    std::lock_guard lock(mutex_);
    ++text_reads;
    if (fail_reads) return Err{unanswered()};
    if (!text_) return Err{ReadFailure("no text on the clipboard")};
    return ClipboardText{text_, text_->size()};
  }
  Result<ClipboardImage, ReadFailure> read_image() override {
    std::lock_guard lock(mutex_);
    ++image_reads;
    if (fail_reads) return Err{unanswered()};
    if (!image_) return Err{ReadFailure("no image on the clipboard")};
    return *image_;
  }
  Result<std::vector<std::string>, ReadFailure> read_file_list() override {
    std::lock_guard lock(mutex_);
    if (fail_reads) return Err{unanswered()};
    if (!files_) return Err{ReadFailure("no files on the clipboard")};
    return *files_;
  }
  Result<void, std::string> write_text(SharedText utf8) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return Err{std::string("clipboard busy")};
    set_locked(std::move(utf8), std::nullopt, std::nullopt);
    ++text_writes;
    return {};
  }
  Result<void, std::string> write_image(const ClipboardImage& image) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return Err{std::string("clipboard busy")};
    set_locked(nullptr, image, std::nullopt);
    ++image_writes;
    return {};
  }
  std::uint64_t change_count() override {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  bool watch_changes(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
    return true;
  }

  // "Another program" takes the clipboard.
  void put_text(std::string s) {
    std::lock_guard lock(mutex_);
    set_locked(share_text(std::move(s)), std::nullopt, std::nullopt);
  }
  void put_image(ClipboardImage img) {
    std::lock_guard lock(mutex_);
    set_locked(nullptr, std::move(img), std::nullopt);
  }
  void put_files(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    set_locked(nullptr, std::nullopt, std::move(paths));
  }
  std::optional<std::string> text() {
    std::lock_guard lock(mutex_);
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }
  // The text itself, to tell whether the clipboard keeps a writer's text or a copy.
  SharedText shared_text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::optional<ClipboardImage> image() {
    std::lock_guard lock(mutex_);
    return image_;
  }

  // Counters and switches; tests read and set them between cycles.
  std::atomic<int> text_reads{0}, image_reads{0}, text_writes{0}, image_writes{0};
  std::atomic<bool> fail_reads{false}, fail_writes{false};

 private:
  static ReadFailure unanswered() { return ReadFailure("the clipboard owner did not answer in time", false); }
  void set_locked(SharedText t, std::optional<ClipboardImage> i, std::optional<std::vector<std::string>> f) {
    text_ = std::move(t);
    image_ = std::move(i);
    files_ = std::move(f);
    ++changes_;
    if (changed_) changed_();
  }
  std::mutex mutex_;
  SharedText text_;  // null: no text
  std::optional<ClipboardImage> image_;
  std::optional<std::vector<std::string>> files_;
  std::uint64_t changes_ = 1;
  std::function<void()> changed_;
};

}  // namespace qm::platform
