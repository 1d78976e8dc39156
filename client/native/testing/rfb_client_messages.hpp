#pragma once
// Reads what an RFB 3.8 client sent, as the workspace receives it on channel 1 (in
// payloads cut wherever the link cut them), or as a VNC server does from TigerVNC's
// viewer: the handshake (security type None), then the client messages one by one,
// keeping the PointerEvents, the KeyEvents (and how they interleave), the sizes asked for
// with SetDesktopSize and those of the full (non-incremental) FramebufferUpdateRequests,
// and counting the incremental ones.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

namespace qm::native::test {

struct RfbPointerEvent {
  std::uint8_t buttons = 0;
  std::uint16_t x = 0, y = 0;
  friend bool operator==(const RfbPointerEvent&, const RfbPointerEvent&) = default;
};

struct RfbKeyEvent {
  bool down = false;
  std::uint32_t keysym = 0;
  friend bool operator==(const RfbKeyEvent&, const RfbKeyEvent&) = default;
};

struct RfbSize {
  std::uint16_t width = 0, height = 0;
  friend bool operator==(const RfbSize&, const RfbSize&) = default;
  friend std::ostream& operator<<(std::ostream& out, const RfbSize& s) { return out << s.width << "x" << s.height; }
};

class RfbClientMessages {
 public:
  // The next bytes the client sent. False once they stop making sense (a message type
  // this client never sends): nothing after that is read.
  bool feed(std::span<const std::uint8_t> bytes) {
    if (broken_) return false;
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    for (std::size_t n; (n = next_length(at)) > 0 && at + n <= buf_.size(); at += n) {
      if (!handshaken_) {
        handshaken_ = true;
        continue;
      }
      ++messages_;
      if (buf_[at] == 5) {
        pointers_.push_back({buf_[at + 1], u16(at + 2), u16(at + 4)});
        keys_before_pointer_.push_back(keys_.size());
      }
      if (buf_[at] == 4) keys_.push_back({buf_[at + 1] != 0, u32(at + 4)});
      if (buf_[at] == 251) desktop_sizes_.push_back({u16(at + 2), u16(at + 4)});
      if (buf_[at] == 3 && buf_[at + 1] != 0) ++incremental_requests_;
      if (buf_[at] == 3 && buf_[at + 1] == 0) full_requests_.push_back({u16(at + 6), u16(at + 8)});
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    return !broken_;
  }

  const std::vector<RfbPointerEvent>& pointers() const { return pointers_; }
  const std::vector<RfbKeyEvent>& keys() const { return keys_; }
  // For each PointerEvent, how many KeyEvents came before it.
  const std::vector<std::size_t>& keys_before_pointer() const { return keys_before_pointer_; }
  const std::vector<RfbSize>& desktop_sizes() const { return desktop_sizes_; }
  const std::vector<RfbSize>& full_requests() const { return full_requests_; }
  // Incremental FramebufferUpdateRequests: this client's reader sends one for each update
  // it has received.
  std::size_t incremental_requests() const { return incremental_requests_; }
  std::size_t messages() const { return messages_; }

 private:
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(buf_[at] << 8 | buf_[at + 1]); }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(buf_[at]) << 24 | static_cast<std::uint32_t>(u16(at + 1)) << 8 | buf_[at + 3];
  }

  // The length of the message (or the handshake) at `at`, once enough of it is there to
  // tell; 0 until then, or when it cannot be read.
  std::size_t next_length(std::size_t at) {
    const std::size_t have = buf_.size() - at;
    // ProtocolVersion (12 bytes), the security type chosen (1), ClientInit (1).
    if (!handshaken_) return 14;
    if (have < 1) return 0;
    switch (buf_[at]) {
      case 0: return 20;                                   // SetPixelFormat
      case 2: return have < 4 ? 0 : 4 + 4 * std::size_t{u16(at + 2)};  // SetEncodings
      case 3: return 10;                                   // FramebufferUpdateRequest
      case 4: return 8;                                    // KeyEvent
      case 5: return 6;                                    // PointerEvent
      case 6: {  // ClientCutText; a negative length is an extended clipboard message's
        if (have < 8) return 0;
        const std::int64_t length = static_cast<std::int32_t>(u32(at + 4));
        return 8 + static_cast<std::size_t>(length < 0 ? -length : length);
      }
      case 150: return 10;                                 // EnableContinuousUpdates
      case 248: return have < 9 ? 0 : 9 + std::size_t{buf_[at + 8]};  // ClientFence
      case 251: return have < 8 ? 0 : 8 + 16 * std::size_t{buf_[at + 6]};  // SetDesktopSize
      default: broken_ = true; return 0;
    }
  }

  std::vector<std::uint8_t> buf_;
  bool handshaken_ = false;
  bool broken_ = false;
  std::size_t messages_ = 0;
  std::size_t incremental_requests_ = 0;
  std::vector<RfbPointerEvent> pointers_;
  std::vector<RfbKeyEvent> keys_;
  std::vector<std::size_t> keys_before_pointer_;
  std::vector<RfbSize> desktop_sizes_;
  std::vector<RfbSize> full_requests_;
};

// What the client sent on channel 1 so far to a stand-in's multiplex listener (anything
// with received_on(channel), such as sim::MuxServer).
template <typename Mux>
RfbClientMessages sent_on_channel_1(const Mux& mux) {
  RfbClientMessages m;
  for (const auto& payload : mux.received_on(1)) m.feed(payload);
  return m;
}

}  // namespace qm::native::test
