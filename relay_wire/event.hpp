#pragma once
// What the relay payload decoder makes of one accepted payload: a RelayEvent of 18 kinds.
// The decoder checks declared lengths, size limits, blank texts and closed sets of values,
// turns Base64 frame bytes into bytes, and refuses the rest with a RelayRouteError.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "client/core/base/result.hpp"
#include "relay_wire/payload.hpp"

namespace qm::relay {

// Limits the decoder holds payloads to.
inline constexpr std::uint64_t kMaxChunkBytes = 65'536;
inline constexpr std::uint64_t kMaxChatChars = 4'000;
inline constexpr std::size_t kMaxAnnouncedPrinters = 64;
inline constexpr std::size_t kMaxPrinterIdBytes = 128;

namespace input {
struct ClipboardPaste {
  std::string text;
  bool audit_required = false;
  friend bool operator==(const ClipboardPaste&, const ClipboardPaste&) = default;
};
}  // namespace input

struct RelayInput : std::variant<payload::Pointer, payload::Key, payload::MonitorSelect, payload::SpecialKey,
                                 input::ClipboardPaste, payload::ClipboardRequest, payload::FrameRenderedAck> {
  using variant::variant;
};

enum class ControlAction : std::uint8_t { Request, Grant, Release };

namespace event {
struct CaptureFrame {
  std::uint64_t frame_id = 0;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes bytes;
  // Equals bytes.size() whenever the frame has bytes; a frame sent without any keeps the
  // length its sender declared.
  std::uint64_t payload_len = 0;
  friend bool operator==(const CaptureFrame&, const CaptureFrame&) = default;
};
struct AudioFrame {
  std::uint64_t seq = 0;
  std::string codec;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint32_t samples_per_channel = 0;
  Bytes bytes;
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};
struct WebcamFrame {
  std::uint64_t frame_id = 0;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string origin;
  Bytes bytes;
  friend bool operator==(const WebcamFrame&, const WebcamFrame&) = default;
};
struct Input {
  RelayInput input;
  friend bool operator==(const Input&, const Input&) = default;
};
struct ClipboardAck {
  bool accepted = false;
  friend bool operator==(const ClipboardAck&, const ClipboardAck&) = default;
};
struct ClipboardCopy {
  std::string text;
  bool audit_required = false;
  friend bool operator==(const ClipboardCopy&, const ClipboardCopy&) = default;
};
struct ClipboardNative {
  std::uint64_t byte_len = 0;
  bool audit_required = false;
  clipboard::ClipboardMsg native;
  friend bool operator==(const ClipboardNative&, const ClipboardNative&) = default;
};
struct Chat {
  std::string text;
  std::optional<std::string> channel;
  bool audit_required = false;
  std::optional<std::string> sender_role;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Shell {
  QelShellMsg msg;
  friend bool operator==(const Shell&, const Shell&) = default;
};
struct ShellEvent {
  QelShellEvent event;
  friend bool operator==(const ShellEvent&, const ShellEvent&) = default;
};
struct InputDispatchAck {
  payload::InputDispatchAck ack;
  friend bool operator==(const InputDispatchAck&, const InputDispatchAck&) = default;
};
struct FileTransfer {
  std::variant<payload::FileOffer, payload::FileChunk, payload::FileComplete, payload::FileAck,
               payload::FileSaveResult, payload::FileRequest>
      msg;
  friend bool operator==(const FileTransfer&, const FileTransfer&) = default;
};
struct WebRtcSignal {
  std::variant<payload::WebRtcOffer, payload::WebRtcAnswer, payload::WebRtcIceCandidate, payload::WebRtcIceComplete>
      signal;
  friend bool operator==(const WebRtcSignal&, const WebRtcSignal&) = default;
};
struct Monitors {
  payload::MonitorList layout;
  bool changed = false;
  friend bool operator==(const Monitors&, const Monitors&) = default;
};
struct Print {
  std::variant<payload::PrintAnnounce, payload::PrintJobRequest, payload::PrintJobChunk, payload::PrintJobAccepted,
               payload::PrintJobDone, payload::PrintJobError>
      msg;
  friend bool operator==(const Print&, const Print&) = default;
};
struct Diagnostics {
  QelDiagMessage msg;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};
struct ControlRequest {
  ControlAction action = ControlAction::Request;
  std::optional<std::string> target_join_id;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};
struct Control {
  std::variant<payload::ControlState, ControlRequest> control;
  friend bool operator==(const Control&, const Control&) = default;
};
struct Close {
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace event

struct RelayEvent
    : std::variant<event::CaptureFrame, event::AudioFrame, event::WebcamFrame, event::Input, event::ClipboardAck,
                   event::ClipboardCopy, event::ClipboardNative, event::Chat, event::Shell, event::ShellEvent,
                   event::InputDispatchAck, event::FileTransfer, event::WebRtcSignal, event::Monitors, event::Print,
                   event::Diagnostics, event::Control, event::Close> {
  using variant::variant;
};

// The kind's name, for logs and the checker tool ("CaptureFrame", "Input/Pointer").
std::string event_kind(const RelayEvent& e);

// Checks one payload and turns it into an event; the payload is consumed either way.
Result<RelayEvent, RelayRouteError> decode_relay_payload(QelRelayWirePayload payload);

// The frame bytes of a frame payload: "payload" when it holds any, else the Base64 text,
// else none. Fails with the Base64 fault or a length disagreement with `payload_len`.
// A valid Base64 text too long to keep gives empty bytes and its length in `count`.
Result<Bytes, RelayRouteError> decode_capture_payload_b64(std::uint64_t payload_len, Bytes& payload,
                                                          std::optional<Base64Text>& payload_b64,
                                                          std::uint64_t& count);

Result<void, RelayRouteError> validate_chat_text(const std::string& text);
Result<void, RelayRouteError> validate_file_payload(const event::FileTransfer& f);
Result<void, RelayRouteError> validate_print_payload(const event::Print& p);

}  // namespace qm::relay
