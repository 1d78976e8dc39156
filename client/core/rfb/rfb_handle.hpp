#pragma once
// The running remote-desktop session as the rest of the client sees it: the handle, its
// counters and the commands it sends. Nothing here waits or needs Asio, so the screens
// and the session view include this rather than rfb_session.hpp, which starts the
// session and runs its tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/core/base/time.hpp"
#include "client/core/rfb/framebuffer.hpp"
#include "client/core/rfb/rfb.hpp"

namespace qm::rt {
template <typename T>
class Sender;
}  // namespace qm::rt

namespace qm::rfb {

// Counters of one session, shared without a lock.
struct RfbStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> last_frame_us{0};  // µs after `started`
  std::atomic<std::uint64_t> interval_us{0};
  std::atomic<std::uint64_t> dropped_inputs{0};
  std::atomic<std::uint64_t> inflight_cap{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> apply_us{0};
  std::atomic<std::uint64_t> writer_wait_us{0};
  std::atomic<std::uint64_t> texture_upload_us{0};
  // Full pictures asked of the server (non-incremental requests: the session's first, the
  // first after a resize, each full refresh) and not yet received whole. An update whose
  // pixels cover the framebuffer answers one; a resize forgets those of the old size.
  std::atomic<std::uint32_t> full_pictures_awaited{0};
  // The server has sent an ExtendedDesktopSize rectangle, so it knows SetDesktopSize; set
  // by the reader before it publishes the update that carried it.
  std::atomic<bool> takes_desktop_size{false};
  const Instant started = now_mono();
};

// A command from the client to the writer.
struct RfbInput {
  struct Pointer {
    std::uint16_t x = 0, y = 0;
    std::uint8_t buttons = 0;  // bit 0 primary, 1 middle, 2 secondary, 3 wheel up, 4 wheel down
  };
  struct Key {
    std::uint32_t keysym = 0;
    bool down = false;
  };
  struct SetDesktopSize {
    std::vector<DesktopScreen> screens;  // empty: one screen covering the whole size
    std::uint16_t width = 0, height = 0;
  };
  struct FullRefresh {
    std::uint16_t width = 0, height = 0;
  };
  // The client's last message: see RfbSessionHandle::finish_sending.
  struct Finish {};
  std::variant<Pointer, Key, SetDesktopSize, FullRefresh, Finish> command;
};

namespace detail {
// Rung after every queued item so that the writer, which waits on two queues at once,
// wakes up. Closes when the last sender of either queue is gone.
struct Doorbell {};
}  // namespace detail

// The sending side of the RfbInput queue. Offering never waits; a command that finds
// the queue full or closed is dropped and counted in RfbStats::dropped_inputs.
class InputSender {
 public:
  InputSender() = default;
  InputSender(rt::Sender<RfbInput> tx, rt::Sender<detail::Doorbell> bell, std::shared_ptr<RfbStats> stats);

  // True if queued.
  bool offer(RfbInput input) const;
  bool valid() const;

 private:
  struct Queue;  // the senders, shared by the copies of this one
  std::shared_ptr<const Queue> queue_;
};

// The sending side of the outbound cut-text queue. A text that does not fit is dropped
// and not counted.
class CutTextSender {
 public:
  CutTextSender() = default;
  CutTextSender(rt::Sender<std::string> tx, rt::Sender<detail::Doorbell> bell);

  bool offer(std::string text) const;
  bool valid() const;

 private:
  struct Queue;
  std::shared_ptr<const Queue> queue_;
};

// The running session as the rest of the client sees it. Shared by reference counting
// (the session state, the clipboard thread, the refresh nudges); its queue senders keep
// the writer's queues open while it lives.
struct RfbSessionHandle {
  ServerInit server;
  SharedFramebuffer framebuffer;
  std::shared_ptr<RfbStats> stats;
  InputSender input_tx;
  CutTextSender cut_text_tx;
  // The receiver of the server's cut texts (UTF-8), for one consumer to take once
  // (take_server_cut_text in rfb_session.hpp); the slot is the session's own.
  struct ServerCutTextSlot;
  std::shared_ptr<ServerCutTextSlot> server_cut_text_rx;

  // None of these waits; each is safe from any thread.
  void send_pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons) const;
  void send_key(std::uint32_t keysym, bool down) const;
  // Only for a server that takes it (takes_desktop_size): one that does not know the
  // message may end the connection on it.
  void send_desktop_size(std::uint16_t width, std::uint16_t height, std::vector<DesktopScreen> screens) const;
  bool takes_desktop_size() const { return stats && stats->takes_desktop_size.load(); }
  // A full (non-incremental) update of the current framebuffer size, clamped to 1..65535;
  // counted in RfbStats::full_pictures_awaited once queued.
  void request_full_refresh() const;
  void send_cut_text(std::string_view text) const;
  // Ends what the client sends: the writer writes every command and cut text queued
  // before this one, then ends the stream's sending direction, so the peer reads the end
  // of the client's messages once it has them all. Nothing queued later is written. The
  // session's end calls it after the releases of the keys still down, and waits for the
  // link to have forwarded them before it shuts the link. False when the queue took
  // nothing (full or closed): then no end will come.
  bool finish_sending() const;
};

}  // namespace qm::rfb
