#pragma once
// The multiplex frame: one numbered channel's payload on the session stream.
//
//   offset 0  version  (1 byte, always 1)
//   offset 1  channel  (1 byte)
//   offset 2  length   (4 bytes, big-endian, at most 16 MiB)
//   offset 6  payload  (length bytes)
//
// This header holds the frame type, the link's error types with their texts, and the
// pure codec: header encoding and an incremental reader that is told where each read
// goes and reports when it needs more bytes. mux_frame_async.hpp runs them over Asio
// streams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "server/vnc-multiplex/io_error.hpp"
#include "server/vnc-multiplex/result.hpp"

namespace qm::mux {

inline constexpr std::uint8_t kMuxVersion = 1;
inline constexpr std::size_t kMuxHeaderLen = 6;
inline constexpr std::uint32_t kMaxMuxPayload = 16 * 1024 * 1024;
// The reader takes a payload in steps of at most this many bytes.
inline constexpr std::size_t kMuxReadStep = 64 * 1024;

// The channels the client uses; the number alone says what a payload is.
namespace channel {
inline constexpr std::uint8_t kControl = 0;
inline constexpr std::uint8_t kRfb = 1;
inline constexpr std::uint8_t kPrinter = 2;
inline constexpr std::uint8_t kClipboard = 3;
inline constexpr std::uint8_t kFile = 4;
inline constexpr std::uint8_t kAudio = 8;
inline constexpr std::uint8_t kChat = 9;
}  // namespace channel

struct MuxFrame {
  std::uint8_t version = kMuxVersion;
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const MuxFrame&, const MuxFrame&) = default;
};

// A framing error: "I/O: {}", "payload too large: {} > 16777216" or
// "unsupported protocol version: {}".
class MuxFrameError {
 public:
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct PayloadTooLarge {
    std::uint64_t length;
    friend bool operator==(const PayloadTooLarge&, const PayloadTooLarge&) = default;
  };
  struct UnsupportedVersion {
    std::uint8_t version;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  using Variant = std::variant<Io, PayloadTooLarge, UnsupportedVersion>;

  MuxFrameError(Io v) : v_(std::move(v)) {}                  // NOLINT: implicit by design
  MuxFrameError(PayloadTooLarge v) : v_(v) {}                // NOLINT
  MuxFrameError(UnsupportedVersion v) : v_(v) {}             // NOLINT

  const Variant& variant() const { return v_; }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&v_);
  }
  std::string to_string() const;

  friend bool operator==(const MuxFrameError&, const MuxFrameError&) = default;

 private:
  Variant v_;
};

// The error of the multiplex link: "I/O: {}", "frame: {}", "control JSON: {}",
// "auth: {}" or "protocol: {}". Reading and writing frames produce only Io and Frame;
// an I/O failure is always Io, never wrapped in Frame.
class ChannelError {
 public:
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Frame {
    MuxFrameError error;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  struct ControlJson {
    std::string text;  // the JSON reader's or writer's error text
    friend bool operator==(const ControlJson&, const ControlJson&) = default;
  };
  struct Auth {
    std::string text;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  using Variant = std::variant<Io, Frame, ControlJson, Auth, Protocol>;

  ChannelError(Io v) : v_(std::move(v)) {}                   // NOLINT: implicit by design
  ChannelError(Frame v) : v_(std::move(v)) {}                // NOLINT
  ChannelError(ControlJson v) : v_(std::move(v)) {}          // NOLINT
  ChannelError(Auth v) : v_(std::move(v)) {}                 // NOLINT
  ChannelError(Protocol v) : v_(std::move(v)) {}             // NOLINT

  const Variant& variant() const { return v_; }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&v_);
  }
  std::string to_string() const;

  friend bool operator==(const ChannelError&, const ChannelError&) = default;

 private:
  Variant v_;
};

// The I/O errors the codec raises itself.
IoError eof_in_header();
IoError early_eof();
IoError write_zero();

std::array<std::uint8_t, kMuxHeaderLen> encode_mux_header(std::uint8_t version, std::uint8_t channel,
                                                          std::uint32_t length);

// Refuses a payload over the limit before anything is written.
Result<void, ChannelError> check_mux_payload(std::size_t length);

// Reads one frame from bytes handed to it piecewise. It never takes more than the
// current frame needs: next_buffer() is the rest of the header, or the next step of at
// most kMuxReadStep bytes of the payload, so whatever follows the frame stays in the
// stream. The version is checked before the length; the payload grows as its bytes
// arrive, so a declared length costs memory only once that much has been received.
class MuxFrameReader {
 public:
  enum class Status : std::uint8_t {
    NeedMore,  // give it more bytes (into next_buffer(), or through feed())
    Frame,     // a frame is complete: take_frame()
    End,       // the stream ended exactly between frames
    Error,     // take_error(); the reader stays failed
  };

  // Where the next bytes go; not empty while the status is NeedMore.
  std::span<std::uint8_t> next_buffer();
  // `n` bytes (at most next_buffer().size()) were placed into next_buffer().
  Status commit(std::size_t n);
  // The stream reported its end.
  Status end_of_stream();
  // Copies as much of `in` as this frame needs and drops it from the front of `in`.
  Status feed(std::span<const std::uint8_t>& in);

  Status status() const { return status_; }
  // After Frame: hands the frame out and starts on the next one.
  MuxFrame take_frame();
  // After Error.
  const ChannelError& error() const { return *error_; }

 private:
  Status header_complete();

  Status status_ = Status::NeedMore;
  std::array<std::uint8_t, kMuxHeaderLen> header_{};
  std::size_t header_filled_ = 0;
  bool in_payload_ = false;
  MuxFrame frame_;
  std::size_t payload_length_ = 0;  // as the header declared it
  std::size_t payload_filled_ = 0;
  std::optional<ChannelError> error_;
};

}  // namespace qm::mux
