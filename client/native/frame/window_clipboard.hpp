#pragma once
// The window's clipboard (the paste shortcut, the GUI's own copy and paste) without a
// round trip on the GUI thread. A thread of its own keeps a copy of the clipboard's text
// current, reading only when the clipboard's change counter moved; it sleeps until the
// clipboard reports a change (polling every `period` only where it cannot). Reads give
// that copy at once and writes are handed to the thread. A text the GUI copies is what
// the next paste gives, before the write has reached the clipboard.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/native/platform/clipboard.hpp"
#include "input_bridge/clipboard.hpp"

namespace qm::native {

class MirroredClipboard final : public input::SystemClipboard {
 public:
  // `clipboard` must outlive this object.
  explicit MirroredClipboard(platform::Clipboard* clipboard,
                             std::chrono::milliseconds period = std::chrono::milliseconds(50));
  ~MirroredClipboard() override;
  MirroredClipboard(const MirroredClipboard&) = delete;
  MirroredClipboard& operator=(const MirroredClipboard&) = delete;

  Result<std::string, std::string> get_text() override;
  // Never fails here; a write the clipboard refuses is logged by the thread.
  std::optional<std::string> set_text(const std::string& text) override;

  // How many times the thread has looked at the clipboard (tests wait on it).
  std::uint64_t refreshes() const;

 private:
  void run();

  platform::Clipboard* clipboard_;
  std::chrono::milliseconds period_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool told_ = false;  // the clipboard reported a change since the thread last looked
  // Shared with the clipboard's own copy, not copied: a large text is held once.
  platform::SharedText text_;           // null: the clipboard holds no text
  platform::SharedText pending_write_;  // the GUI's latest copy, not yet written
  std::uint64_t local_writes_ = 0;            // bumped by set_text: a read begun earlier is stale
  std::uint64_t refreshes_ = 0;
  std::thread thread_;
};

// The mirrored X11 clipboard service, or SDL's clipboard when that service cannot open
// (no X11 display); SDL's must then be used on the GUI thread as before.
std::unique_ptr<input::SystemClipboard> make_window_clipboard();

}  // namespace qm::native
