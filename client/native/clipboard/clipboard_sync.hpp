#pragma once
// The clipboard thread of a session: one plain thread on a 150 ms tick that
//   - writes texts and PNG images from the session (channel-3 envelopes, and RFB cut
//     texts) to the local clipboard, when copying out is granted;
//   - polls the local clipboard at most every 750 ms and sends a changed text (envelope
//     and RFB cut text) or image (PNG envelope), when pasting in is granted;
//   - offers the local clipboard's files when the session view asked for a file paste.
// It never waits on the network (every send is a try_send) and ends when the channel-3
// inbound queue is closed and drained, or when it is asked to (stop_clipboard_sync_threads).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/core/base/log.hpp"
#include "client/native/clipboard/clipboard_links.hpp"
#include "client/native/platform/clipboard.hpp"

namespace qm::native {

inline constexpr auto kClipboardTick = std::chrono::milliseconds(150);
inline constexpr auto kClipboardPollPeriod = std::chrono::milliseconds(750);
inline constexpr std::size_t kOutboundTextCap = 1048576;
inline constexpr std::size_t kOutboundPngCap = 1048576;

class ClipboardSync {
 public:
  using Clock = std::chrono::steady_clock;
  // `clipboard` may be null (no display): every read and write then fails.
  ClipboardSync(ClipboardLinks links, ::qm::platform::Clipboard* clipboard, std::function<Clock::time_point()> now = Clock::now);

  // One cycle without its closing sleep; false once the inbound queue is closed.
  bool cycle();

  std::uint64_t offer_sequence() const { return offer_sequence_; }

 private:
  void apply_envelope(MuxPayload payload);
  void apply_text(::qm::platform::SharedText text, log::RateLimited& failure_message);
  void poll_local();
  // Each reads the local clipboard once; false when the read got no answer.
  bool poll_text();
  bool poll_image();

  ClipboardLinks links_;
  ::qm::platform::Clipboard* clipboard_;
  std::function<Clock::time_point()> now_;
  // One text, shared with the clipboard, when the last applied is also the last local.
  ::qm::platform::SharedText last_applied_text_;
  ::qm::platform::SharedText last_local_text_;
  std::optional<std::uint64_t> last_image_hash_;
  Clock::time_point last_poll_;
  std::optional<std::uint64_t> last_change_seen_;
  bool first_poll_pending_ = true;
  std::uint64_t offer_sequence_ = 0;
};

// The thread body with a given clipboard (tests): cycles until the session is over.
void run_clipboard_sync(ClipboardLinks links, ::qm::platform::Clipboard* clipboard);
// Starts a session's clipboard thread on the process's X11 clipboard; a failure to start
// ends the program.
void start_clipboard_sync_thread(ClipboardLinks links);
// Asks every clipboard thread still running to end, and returns once each has ended. The
// threads send into the runtime's queues and wake its tasks: whoever shuts a runtime down
// calls this first.
void stop_clipboard_sync_threads();

}  // namespace qm::native
