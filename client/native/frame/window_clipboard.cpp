#include "client/native/frame/window_clipboard.hpp"

#include <algorithm>

#include "client/core/base/log.hpp"
#include "client/native/platform/clipboard_linux.hpp"

namespace qm::native {

namespace {
constexpr std::string_view kTarget = "vorlink::clipboard";
// A look now and then even where the clipboard reports its changes, in case one was missed.
constexpr std::chrono::seconds kReportedChangesBackstop{5};
}  // namespace

MirroredClipboard::MirroredClipboard(platform::Clipboard* clipboard, std::chrono::milliseconds period)
    : clipboard_(clipboard), period_(period) {
  const bool reported = clipboard_->watch_changes([this] {
    {
      std::lock_guard lock(mutex_);
      told_ = true;
    }
    wake_.notify_all();
  });
  if (reported) period_ = std::max<std::chrono::milliseconds>(period_, kReportedChangesBackstop);
  thread_ = std::thread([this] { run(); });
}

MirroredClipboard::~MirroredClipboard() {
  // Waits for a report under way, so none reaches this object once it is gone.
  clipboard_->watch_changes({});
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<std::string, std::string> MirroredClipboard::get_text() {
  std::lock_guard lock(mutex_);
  if (!text_) return Err{std::string("the clipboard holds no text")};
  return *text_;
}

std::optional<std::string> MirroredClipboard::set_text(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    text_ = platform::share_text(text);
    pending_write_ = text_;
    ++local_writes_;
  }
  wake_.notify_all();
  return std::nullopt;
}

std::uint64_t MirroredClipboard::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

void MirroredClipboard::run() {
  std::optional<std::uint64_t> seen;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (platform::SharedText write = std::exchange(pending_write_, nullptr)) {
      lock.unlock();
      auto w = clipboard_->write_text(std::move(write));
      if (!w.ok()) log::error(kTarget, "Failed to set clipboard text: " + w.error());
      lock.lock();
      continue;
    }
    const std::uint64_t writes = local_writes_;
    lock.unlock();
    const std::uint64_t count = clipboard_->change_count();
    std::optional<platform::SharedText> read;
    if (!seen || *seen != count) {
      auto t = clipboard_->read_text();
      read = t.ok() ? std::move(t->text) : nullptr;
    }
    lock.lock();
    // A copy made by the GUI while the read was under way is newer than what it found;
    // the read is repeated once that copy has been written.
    const bool stale = read && writes != local_writes_;
    if (read && !stale) {
      text_ = std::move(*read);
      seen = count;
    }
    ++refreshes_;
    if (!stale) wake_.wait_for(lock, period_, [this] { return stop_ || told_ || pending_write_ != nullptr; });
    told_ = false;
  }
}

std::unique_ptr<input::SystemClipboard> make_window_clipboard() {
  if (platform::Clipboard* shared = platform::shared_linux_clipboard()) return std::make_unique<MirroredClipboard>(shared);
  return input::make_sdl_clipboard();
}

}  // namespace qm::native
