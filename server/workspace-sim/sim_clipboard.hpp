#pragma once
// The stand-in's clipboard side, for tests and the demo:
// - SimClipboard (channel 3): sends texts and PNG images as clipboard envelopes and
//   records what the client sends there (envelopes, decoded, and file format lists);
// - SimRfbDesktop (channel 1): a minimal RFB 3.8 desktop for sessions without an Xvnc,
//   which records the client's ClientCutText, SetDesktopSize and full update requests,
//   builds ServerCutText messages, says it takes SetDesktopSize as Xvnc does, and can
//   answer SetDesktopSize as QEMU's server does.
// Both read with their own code (Boost.JSON, a Base64 of their own), not the client's.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/workspace-sim/sim_channel_service.hpp"

namespace qm::sim {

inline constexpr std::uint8_t kClipboardChannel = 3;
inline constexpr std::uint8_t kRfbChannel = 1;

class SimClipboard : public ChannelService {
 public:
  // `greeting`: a text put on the client's clipboard as soon as a session is welcomed.
  explicit SimClipboard(std::optional<std::string> greeting = std::nullopt) : greeting_(std::move(greeting)) {}

  static std::vector<std::uint8_t> text_envelope(std::string_view utf8);
  static std::vector<std::uint8_t> png_envelope(const std::vector<std::uint8_t>& png);

  struct Received {
    std::string kind;                // "text", "png", "format-list", or "unreadable"
    std::vector<std::uint8_t> bytes; // decoded content of an envelope
    std::string raw;                 // the payload as received
  };
  std::vector<Received> received() const;
  std::vector<std::string> texts() const;
  std::vector<std::vector<std::uint8_t>> pngs() const;
  std::vector<std::string> format_lists() const;

  OutFrames on_welcome(std::uint64_t connection) override;
  OutFrames on_frame(const MuxFrameRecord& frame) override;

 private:
  std::optional<std::string> greeting_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

class SimRfbDesktop : public ChannelService {
 public:
  SimRfbDesktop(std::uint16_t width = 1024, std::uint16_t height = 768) : width_(width), height_(height) {}

  // A ServerCutText message carrying `latin1` as it is.
  static std::vector<std::uint8_t> server_cut_text(std::string_view latin1);

  // The ClientCutText texts received (Latin-1 bytes as sent), in order.
  std::vector<std::string> client_cut_texts() const;

  using Size = std::pair<std::uint16_t, std::uint16_t>;  // width, height
  // A client that announces ExtendedDesktopSize gets, in answer to its next update
  // request, an update of one ExtendedDesktopSize rectangle of the desktop's size (reason
  // 0, status 0) and no pixels, as Xvnc answers: so the client knows SetDesktopSize is taken.
  //
  // How the desktop answers SetDesktopSize: at once, with an update of one
  // ExtendedDesktopSize rectangle (reason 1: this client asked) carrying `status`, whether
  // or not the client announced that encoding, as QEMU's server does. Status 0 reports the
  // request done at `size`, or else at the size asked for; any other reports it refused,
  // with the size the desktop keeps. Each request takes the next answer; once they are used
  // up, requests go unanswered (so by default).
  struct SizeAnswer {
    std::uint16_t status = 0;
    std::optional<Size> size;
  };
  void answer_desktop_sizes(std::vector<SizeAnswer> answers);
  // The sizes the client asked for with SetDesktopSize, in order.
  std::vector<Size> desktop_size_requests() const;
  // The sizes of the client's full (non-incremental) FramebufferUpdateRequests, in order.
  std::vector<Size> full_update_requests() const;
  // Connections whose handshake completed.
  std::size_t sessions() const;

  OutFrames on_welcome(std::uint64_t connection) override;
  OutFrames on_frame(const MuxFrameRecord& frame) override;

 private:
  struct Conn {
    int stage = 0;  // 0 version, 1 security, 2 client init, 3 messages, 4 broken
    std::vector<std::uint8_t> buf;
    bool size_news = false;  // ExtendedDesktopSize announced, its first rectangle not sent yet
  };
  OutFrames step(Conn& c);
  std::vector<std::uint8_t> size_reply(Size asked);
  std::vector<std::uint8_t> size_update(std::uint16_t reason, std::uint16_t status) const;

  std::uint16_t width_, height_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Conn> conns_;
  std::vector<std::string> cut_texts_;
  std::vector<SizeAnswer> size_answers_;  // those not used yet, next first
  std::vector<Size> size_requests_;
  std::vector<Size> full_requests_;
  std::size_t sessions_ = 0;
};

}  // namespace qm::sim
