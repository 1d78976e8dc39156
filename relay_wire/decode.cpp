/*
 * Turns a parsed wire payload into the event for its kind, or refuses it with one error at the
 * first check that fails. decode_relay_payload hands the payload to Decoder through std::visit,
 * and the overload for its kind checks the fields and moves them into the event. The media kinds
 * take their bytes from decode_capture_payload_b64; file, print and chat messages go through the
 * validate_ functions, which only read and so can also check an event built elsewhere. No state is
 * kept between calls. event_kind goes from a finished event to a short name.
 */
#include "relay_wire/event.hpp"

#include "relay_wire/text.hpp"

namespace qm::relay {

namespace {

using Decoded = Result<RelayEvent, RelayRouteError>;

RelayRouteError invalid(std::string text) { return invalid_wire_message(std::move(text)); }

// With "x mismatch", 10 and 8 this gives "x mismatch: declared 10, actual 8".
std::string declared_actual(std::string_view what, std::uint64_t declared, std::uint64_t actual) {
  return std::string(what) + ": declared " + std::to_string(declared) + ", actual " + std::to_string(actual);
}

// Callers test with > before they call this, so a count equal to the limit is accepted.
std::string too_large(std::string_view what, std::uint64_t count, std::uint64_t limit) {
  return std::string(what) + ": " + std::to_string(count) + " > " + std::to_string(limit);
}

// The checks of each kind, in the order peers rely on: the first that fails is reported.
struct Decoder {
  // A capture frame comes in two forms. With neither raw bytes nor a payload_b64 it is a header,
  // and the event keeps payload_len as declared beside an empty payload. Otherwise the event
  // carries the bytes and their counted length. A consumer must therefore not take the event's
  // length for the size of its payload.
  Decoded operator()(payload::CaptureFrame&& p) const {
    // A payload_b64 that is present but decodes to nothing is not a header: it goes on below,
    // where payload_len has to be 0.
    if (p.payload.empty() && !p.payload_b64) {
      if (is_blank(p.codec)) return Err{empty_field("codec")};
      if (p.width == 0) return Err{empty_field("width")};
      if (p.height == 0) return Err{empty_field("height")};
      return RelayEvent{event::CaptureFrame{p.frame_id, std::move(p.codec), p.width, p.height, {}, p.payload_len}};
    }
    // Filled by the call below. That call moves the bytes out of p, so from then on count and
    // bytes stand for the payload, not p.payload.
    std::uint64_t count = 0;
    auto bytes = decode_capture_payload_b64(p.payload_len, p.payload, p.payload_b64, count);
    if (!bytes) return Err{std::move(bytes).error()};
    // Only raw bytes can fail here, since the helper has already held the length of a Base64 text
    // against payload_len.
    if (p.payload_len != count) return Err{invalid(declared_actual("capture_frame payload_len mismatch", p.payload_len, count))};
    // The size is judged before the other fields, so an oversized frame with a blank codec is
    // reported as too large.
    if (count > kMaxFrameBytes) return Err{invalid(too_large("capture_frame payload too large", count, kMaxFrameBytes))};
    if (is_blank(p.codec)) return Err{empty_field("codec")};
    if (p.width == 0) return Err{empty_field("width")};
    if (p.height == 0) return Err{empty_field("height")};
    return RelayEvent{event::CaptureFrame{p.frame_id, std::move(p.codec), p.width, p.height, std::move(bytes).value(), count}};
  }
  // Audio has no header-only form. Without bytes, a payload_len of 5 fails as "declared 5, actual
  // 0", while a payload_len of 0 passes the length check and is refused further down as empty.
  Decoded operator()(payload::AudioFrame&& p) const {
    std::uint64_t count = 0;
    auto bytes = decode_capture_payload_b64(p.payload_len, p.payload, p.payload_b64, count);
    if (!bytes) return Err{std::move(bytes).error()};
    if (p.payload_len != count) return Err{invalid(declared_actual("audio_frame payload_len mismatch", p.payload_len, count))};
    // The labels of the audio fields carry a prefix, which tells this fault from the plain "codec"
    // of the two picture kinds.
    if (is_blank(p.codec)) return Err{empty_field("audio_codec")};
    if (count == 0) return Err{invalid("audio_frame payload must not be empty")};
    if (count > kMaxFrameBytes) return Err{invalid(too_large("audio_frame payload too large", count, kMaxFrameBytes))};
    if (p.sample_rate == 0) return Err{empty_field("audio_sample_rate")};
    if (p.channels == 0) return Err{empty_field("audio_channels")};
    return RelayEvent{event::AudioFrame{p.seq, std::move(p.codec), p.sample_rate, p.channels, p.samples_per_channel,
                                        std::move(bytes).value()}};
  }
  // Differs from the capture frame in two ways. There is no header-only form, so a frame without
  // bytes must declare a payload_len of 0 and then becomes an event with an empty payload. And the
  // size limit is tested last, after codec, width and height.
  Decoded operator()(payload::WebcamFrame&& p) const {
    std::uint64_t count = 0;
    auto bytes = decode_capture_payload_b64(p.payload_len, p.payload, p.payload_b64, count);
    if (!bytes) return Err{std::move(bytes).error()};
    if (p.payload_len != count) return Err{invalid(declared_actual("webcam_frame payload_len mismatch", p.payload_len, count))};
    if (is_blank(p.codec)) return Err{empty_field("codec")};
    if (p.width == 0) return Err{empty_field("width")};
    if (p.height == 0) return Err{empty_field("height")};
    if (count > kMaxFrameBytes) return Err{invalid(too_large("webcam_frame payload too large", count, kMaxFrameBytes))};
    return RelayEvent{event::WebcamFrame{p.frame_id, std::move(p.codec), p.width, p.height, std::move(p.origin),
                                         std::move(bytes).value()}};
  }

  // Input kinds.
  Decoded operator()(payload::Pointer&& p) const { return RelayEvent{event::Input{std::move(p)}}; }
  Decoded operator()(payload::Key&& p) const {
    if (is_blank(p.code)) return Err{empty_field("key_code")};
    return RelayEvent{event::Input{std::move(p)}};
  }
  Decoded operator()(payload::MonitorSelect&& p) const {
    if (is_blank(p.monitor_id)) return Err{empty_field("monitor_id")};
    return RelayEvent{event::Input{std::move(p)}};
  }
  Decoded operator()(payload::SpecialKey&& p) const { return RelayEvent{event::Input{p}}; }
  // The other input kinds carry their payload struct as it is. A paste becomes
  // input::ClipboardPaste without text_len, which the check has shown to equal text.size().
  Decoded operator()(payload::ClipboardPaste&& p) const {
    // text_len counts bytes, as std::string::size() does: a character that takes two bytes in
    // UTF-8 has to be declared as 2.
    if (p.text_len != p.text.size()) {
      return Err{invalid(declared_actual("clipboard_paste text_len mismatch", p.text_len, p.text.size()))};
    }
    return RelayEvent{event::Input{input::ClipboardPaste{std::move(p.text), p.audit_required}}};
  }
  Decoded operator()(payload::ClipboardRequest&& p) const { return RelayEvent{event::Input{p}}; }
  Decoded operator()(payload::FrameRenderedAck&& p) const { return RelayEvent{event::Input{p}}; }

  // Clipboard, chat and shell kinds.
  Decoded operator()(payload::ClipboardAck&& p) const { return RelayEvent{event::ClipboardAck{p.accepted}}; }
  // Follows the length rule of clipboard_paste. The error gives the two lengths and leaves out the
  // copied text.
  Decoded operator()(payload::ClipboardCopy&& p) const {
    if (p.text_len != p.text.size()) {
      return Err{invalid(declared_actual("clipboard_copy text_len mismatch", p.text_len, p.text.size()))};
    }
    return RelayEvent{event::ClipboardCopy{std::move(p.text), p.audit_required}};
  }
  Decoded operator()(payload::ClipboardNative&& p) const {
    // The validator gives null for an acceptable message and a fault text otherwise, so the
    // pointer is both the test and the error. byte_len is handed on as declared.
    if (const char* fault = validate_carried_clipboard_msg(p.native)) return Err{invalid(fault)};
    return RelayEvent{event::ClipboardNative{p.byte_len, p.audit_required, std::move(p.native)}};
  }
  // The byte length is compared first, so a text cut short is reported as a mismatch before the
  // chat rules see it. channel and sender_role pass through as they came.
  Decoded operator()(payload::ChatMessage&& p) const {
    if (p.text_len != p.text.size()) {
      return Err{invalid(declared_actual("chat_message text_len mismatch", p.text_len, p.text.size()))};
    }
    if (auto r = validate_chat_text(p.text); !r) return Err{std::move(r).error()};
    return RelayEvent{
        event::Chat{std::move(p.text), std::move(p.channel), p.audit_required, std::move(p.sender_role)}};
  }
  Decoded operator()(payload::Shell&& p) const { return RelayEvent{event::Shell{std::move(p.msg)}}; }
  Decoded operator()(payload::ShellEvent&& p) const { return RelayEvent{event::ShellEvent{std::move(p.event)}}; }
  Decoded operator()(payload::InputDispatchAck&& p) const { return RelayEvent{event::InputDispatchAck{std::move(p)}}; }
  // A list and a change both become event::Monitors. The flag, false here and true for a change,
  // is what still tells them apart.
  Decoded operator()(payload::MonitorList&& p) const { return RelayEvent{event::Monitors{std::move(p), false}}; }
  Decoded operator()(payload::MonitorChanged&& p) const {
    // Initialized by position, so the values must follow the member order of payload::MonitorList.
    // Two swapped indexes could still compile and would mix up the selected and the primary
    // output.
    payload::MonitorList layout{std::move(p.monitors), p.selected_output_index, p.primary_output_index,
                                p.monitor_count,       p.runtime_present,       p.selection_ready};
    return RelayEvent{event::Monitors{std::move(layout), true}};
  }

  // File kinds.
  template <class F>
  Decoded file(F&& p) const {
    // The payload is wrapped before it is checked because validate_file_payload takes the event.
    // From here on p is moved from, so a further check has to read f.
    event::FileTransfer f{std::move(p)};
    if (auto r = validate_file_payload(f); !r) return Err{std::move(r).error()};
    return RelayEvent{std::move(f)};
  }
  // Each file kind has its own overload that passes on to file(). A generic overload would also
  // catch kinds that have none, and std::visit would then compile instead of pointing at the gap.
  Decoded operator()(payload::FileOffer&& p) const { return file(std::move(p)); }
  Decoded operator()(payload::FileChunk&& p) const { return file(std::move(p)); }
  Decoded operator()(payload::FileComplete&& p) const { return file(std::move(p)); }
  Decoded operator()(payload::FileAck&& p) const { return file(std::move(p)); }
  Decoded operator()(payload::FileSaveResult&& p) const { return file(std::move(p)); }
  Decoded operator()(payload::FileRequest&& p) const { return file(std::move(p)); }

  // WebRTC kinds.
  Decoded operator()(payload::WebRtcOffer&& p) const {
    // The SDP is tested for being blank and not parsed here. The label tells a faulty offer from a
    // faulty answer.
    if (is_blank(p.sdp)) return Err{empty_field("webrtc_offer_sdp")};
    return RelayEvent{event::WebRtcSignal{std::move(p)}};
  }
  Decoded operator()(payload::WebRtcAnswer&& p) const {
    if (is_blank(p.sdp)) return Err{empty_field("webrtc_answer_sdp")};
    return RelayEvent{event::WebRtcSignal{std::move(p)}};
  }
  Decoded operator()(payload::WebRtcIceCandidate&& p) const {
    if (is_blank(p.candidate)) return Err{empty_field("webrtc_ice_candidate")};
    return RelayEvent{event::WebRtcSignal{std::move(p)}};
  }
  Decoded operator()(payload::WebRtcIceComplete&& p) const { return RelayEvent{event::WebRtcSignal{p}}; }

  // Print kinds.
  template <class P>
  Decoded print(P&& p) const {
    // Same scheme as file(): wrap, check the event, then move it out.
    event::Print e{std::move(p)};
    if (auto r = validate_print_payload(e); !r) return Err{std::move(r).error()};
    return RelayEvent{std::move(e)};
  }
  Decoded operator()(payload::PrintAnnounce&& p) const { return print(std::move(p)); }
  Decoded operator()(payload::PrintJobRequest&& p) const { return print(std::move(p)); }
  Decoded operator()(payload::PrintJobChunk&& p) const { return print(std::move(p)); }
  Decoded operator()(payload::PrintJobAccepted&& p) const { return print(std::move(p)); }
  Decoded operator()(payload::PrintJobDone&& p) const { return print(std::move(p)); }
  Decoded operator()(payload::PrintJobError&& p) const { return print(std::move(p)); }

  // Diagnostics, control and close.
  Decoded operator()(payload::Diagnostics&& p) const {
    // Two stages with their own error prefixes: the free JSON body is read into a typed message,
    // then the content rules apply. A query with a blank request_id gets through the first and
    // fails the second as "diagnostics message invalid: diagnostics message request_id is empty".
    auto msg = parse_diag_message(p.body.root());
    if (!msg) return Err{invalid("diagnostics decode failed: " + msg.error())};
    if (auto r = validate_diag_message(*msg); !r) return Err{invalid("diagnostics message invalid: " + r.error().text())};
    return RelayEvent{event::Diagnostics{std::move(msg).value()}};
  }
  Decoded operator()(payload::ControlState&& p) const { return RelayEvent{event::Control{std::move(p)}}; }
  Decoded operator()(payload::ControlRequest&& p) const {
    // Has no initial value: each branch below either sets it or returns, and a new branch must do
    // the same.
    ControlAction action;
    // The match is exact, so "Grant" or an empty action ends in the error below.
    if (p.action == "request") {
      action = ControlAction::Request;
    } else if (p.action == "grant") {
      action = ControlAction::Grant;
    } else if (p.action == "release") {
      action = ControlAction::Release;
    } else {
      return Err{invalid("unknown collab control action: " + p.action)};
    }
    return RelayEvent{event::Control{event::ControlRequest{action, std::move(p.target_join_id)}}};
  }
  Decoded operator()(payload::Close&& p) const {
    if (is_blank(p.reason)) return Err{empty_field("close_reason")};
    return RelayEvent{event::Close{std::move(p.reason)}};
  }

  // Kinds that other parties forward and this client must not decode.
  Decoded operator()(payload::MediaKeyHandshake&&) const { return opaque("media_key_handshake"); }
  Decoded operator()(payload::SetCodec&&) const { return opaque("set_codec"); }
  Decoded operator()(payload::PerfPrefs&&) const { return opaque("perf_prefs"); }
  Decoded operator()(payload::Privacy&&) const { return opaque("privacy"); }
  Decoded operator()(payload::FeatureFrame&&) const { return opaque("feature_frame"); }
  // The overloads above exist because std::visit needs one for every kind. They drop the payload
  // and answer with an ordinary decode error, such as "set_codec must be forwarded opaquely, not
  // decoded", so code that forwards these kinds has to branch off before it decodes.
  static Decoded opaque(std::string_view tag) {
    return Err{invalid(std::string(tag) + " must be forwarded opaquely, not decoded")};
  }
};

// The rules that file chunks and print job chunks share, in the order id, length, limit. what
// opens the error texts and id_label names the id field. A chunk over the limit that also
// misstates its length is reported as a mismatch, and an empty chunk with a declared length of 0
// passes.
Result<void, RelayRouteError> chunk(std::string_view what, const std::string& id, std::string_view id_label,
                                    std::uint64_t declared, const Bytes& payload) {
  if (is_blank(id)) return Err{empty_field(std::string(id_label))};
  if (declared != payload.size()) {
    return Err{invalid(declared_actual(std::string(what) + " payload_len mismatch", declared, payload.size()))};
  }
  if (payload.size() > kMaxChunkBytes) {
    return Err{invalid(too_large(std::string(what) + " payload too large", payload.size(), kMaxChunkBytes))};
  }
  return {};
}

}  // namespace

// Yields the bytes of a media frame from whichever form they came in, moving them out of payload
// or payload_b64, and sets count to their number. Raw bytes win: when payload is not empty,
// payload_b64 is not looked at, not even for its fault. The Base64 text was decoded before this
// call, and only the outcome is read here.
Result<Bytes, RelayRouteError> decode_capture_payload_b64(std::uint64_t payload_len, Bytes& payload,
                                                          std::optional<Base64Text>& payload_b64,
                                                          std::uint64_t& count) {
  if (!payload.empty()) {
    // Read before the move, since a moved-from buffer no longer tells its size. Raw bytes are not
    // held against payload_len here; the callers do that with count.
    count = payload.size();
    return std::move(payload);
  }
  // Set ahead of the returns below, so count is 0 and not stale on an error. With neither form
  // present the result is empty bytes and no error, and the caller's length check then demands a
  // payload_len of 0.
  count = 0;
  if (!payload_b64) return Bytes{};
  Base64Text& t = *payload_b64;
  // Tested before the length, because decoded_len and bytes are of use only for a text that
  // decoded.
  if (t.fault) return Err{invalid("capture_frame payload_b64 decode failed: " + *t.fault)};
  // For example, 12 Base64 symbols without padding decode to 9 bytes, so a payload_len of 12, the
  // length of the text, fails as "declared 12, actual 9".
  if (t.decoded_len != payload_len) {
    return Err{invalid(declared_actual("capture_frame payload_b64 length mismatch", payload_len, t.decoded_len))};
  }
  count = t.decoded_len;
  return std::move(t.bytes);
}

Result<void, RelayRouteError> validate_chat_text(const std::string& text) {
  if (is_blank(text)) return Err{empty_field("chat_text")};
  // The limit is held against count_chars(), whereas text_len is compared with the size in bytes.
  // The two numbers must not be used for each other.
  std::size_t chars = count_chars(text);
  if (chars > kMaxChatChars) return Err{invalid(too_large("chat_message text too long", chars, kMaxChatChars))};
  return {};
}

// V is a local visitor over the file kinds. Every overload starts with the transfer id, directly
// or through chunk(), so a blank id is reported before any other fault.
Result<void, RelayRouteError> validate_file_payload(const event::FileTransfer& f) {
  struct V {
    Result<void, RelayRouteError> id(const std::string& transfer_id) const {
      if (is_blank(transfer_id)) return Err{empty_field("transfer_id")};
      return {};
    }
    Result<void, RelayRouteError> operator()(const payload::FileOffer& p) const {
      if (auto r = id(p.transfer_id); !r) return r;
      if (is_blank(p.file_name)) return Err{empty_field("file_name")};
      if (is_blank(p.sha256)) return Err{empty_field("sha256")};
      return {};
    }
    Result<void, RelayRouteError> operator()(const payload::FileChunk& p) const {
      return chunk("file_chunk", p.transfer_id, "transfer_id", p.payload_len, p.payload);
    }
    Result<void, RelayRouteError> operator()(const payload::FileComplete& p) const { return id(p.transfer_id); }
    Result<void, RelayRouteError> operator()(const payload::FileAck& p) const { return id(p.transfer_id); }
    Result<void, RelayRouteError> operator()(const payload::FileSaveResult& p) const { return id(p.transfer_id); }
    Result<void, RelayRouteError> operator()(const payload::FileRequest& p) const {
      if (auto r = id(p.transfer_id); !r) return r;
      if (is_blank(p.path)) return Err{empty_field("path")};
      return {};
    }
  };
  return std::visit(V{}, f.msg);
}

// Messages about a job are refused when their job id is blank. An announcement belongs to no job
// and is checked printer by printer instead.
Result<void, RelayRouteError> validate_print_payload(const event::Print& p) {
  struct V {
    Result<void, RelayRouteError> job(const std::string& job_id) const {
      if (is_blank(job_id)) return Err{empty_field("print job_id")};
      return {};
    }
    // One bad printer or type refuses the whole announcement. An empty list passes, and so does a
    // printer without types, since the loops then find nothing to refuse.
    Result<void, RelayRouteError> operator()(const payload::PrintAnnounce& a) const {
      if (a.printers.size() > kMaxAnnouncedPrinters) return Err{invalid("print announce: too many printers")};
      for (const auto& printer : a.printers) {
        // The limit is in bytes, and an id of exactly kMaxPrinterIdBytes is accepted.
        if (is_blank(printer.id) || printer.id.size() > kMaxPrinterIdBytes) {
          return Err{invalid("print announce: printer id missing or too long")};
        }
        for (const auto& mime : printer.mime_supported) {
          if (!is_print_mime_type(mime)) return Err{invalid("print announce: unsupported mime " + mime)};
        }
      }
      return {};
    }
    Result<void, RelayRouteError> operator()(const payload::PrintJobRequest& r) const {
      if (auto j = job(r.job_id); !j) return j;
      if (is_blank(r.printer_id)) return Err{empty_field("print printer_id")};
      if (!is_print_mime_type(r.mime_type)) return Err{invalid("print job_request: unsupported mime " + r.mime_type)};
      return {};
    }
    Result<void, RelayRouteError> operator()(const payload::PrintJobChunk& c) const {
      return chunk("print job_chunk", c.job_id, "print job_id", c.payload_len, c.payload);
    }
    Result<void, RelayRouteError> operator()(const payload::PrintJobAccepted& a) const { return job(a.job_id); }
    Result<void, RelayRouteError> operator()(const payload::PrintJobDone& d) const { return job(d.job_id); }
    Result<void, RelayRouteError> operator()(const payload::PrintJobError& e) const { return job(e.job_id); }
  };
  return std::visit(V{}, p.msg);
}

// Takes the payload by value because Decoder's overloads bind to rvalues and move its contents
// out; a caller that still needs the payload must pass a copy. The cast gives std::visit the
// std::variant base and keeps it an rvalue, without which those overloads would not match.
Result<RelayEvent, RelayRouteError> decode_relay_payload(QelRelayWirePayload payload) {
  return std::visit(Decoder{}, static_cast<QelRelayWirePayload::variant&&>(payload));
}

std::string event_kind(const RelayEvent& e) {
  // Looked up by the variant's index, so the entries must stand in the order of RelayEvent's
  // alternatives. An alternative added without its entry here would shift the names or read past
  // the end.
  static constexpr const char* kKinds[] = {"CaptureFrame", "AudioFrame",  "WebcamFrame",      "Input",
                                           "ClipboardAck", "ClipboardCopy", "ClipboardNative", "Chat",
                                           "Shell",        "ShellEvent",  "InputDispatchAck", "FileTransfer",
                                           "WebRtcSignal", "Monitors",    "Print",            "Diagnostics",
                                           "Control",      "Close"};
  std::string kind = kKinds[e.index()];
  if (const auto* in = std::get_if<event::Input>(&e)) {
    // The same order rule holds for the input variant: index 3 above gives "Input", and index 1
    // here makes it "Input/Key".
    static constexpr const char* kInputs[] = {"Pointer",        "Key",              "MonitorSelect",   "SpecialKey",
                                              "ClipboardPaste", "ClipboardRequest", "FrameRenderedAck"};
    kind += "/";
    kind += kInputs[in->input.index()];
  }
  return kind;
}

}  // namespace qm::relay
