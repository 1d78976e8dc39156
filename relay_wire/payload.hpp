/*
 * Turns relay message text into typed records and back, with one table per record serving both
 * directions. On the way in, parse_relay_wire_message checks the text size and fills a
 * QelRelayWireMessage whose payload variant holds the kind named by the tag; decode_relay_payload
 * in event.hpp then consumes that payload and makes a RelayEvent. Reading settles only the shape
 * of a message: declared lengths, size limits, blank texts and most closed sets of values are
 * judged by the decoder, so a record that was read may still be refused. The records are plain
 * values without shared state, except that Base64 bytes decoded during the scan wait aside until
 * the Base64Text codec collects them. On the way out, the same tables give compact text in
 * declaration order or with sorted keys.
 */
#pragma once
// The endpoint relay's message set: the envelope QelRelayWireMessage and its payload
// QelRelayWirePayload, a union of 44 kinds tagged by "type". Every kind is declared once
// as a table for the JSON module; parse_relay_wire_message reads a whole message with them.
//
// Frame bytes sent as Base64 text are decoded while the message is read, straight from
// the text into one buffer (Base64Text); a text that would decode past the frame limit
// keeps only its decoded length, so it costs no allocation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/core/base/base64.hpp"
#include "client/core/json/json.hpp"
#include "client/core/base/result.hpp"
#include "client/core/printing/printer_frame.hpp"
#include "relay_wire/diag.hpp"
#include "relay_wire/route_error.hpp"
#include "relay_wire/shared_clipboard.hpp"
#include "relay_wire/shared_files.hpp"
#include "relay_wire/shell.hpp"

namespace qm::relay {

using Bytes = std::vector<std::uint8_t>;

// The largest relay message the client reads, and the most bytes one frame may carry.
inline constexpr std::uint64_t kMaxWireMessageBytes = 268'435'456;
// This is 16 MiB of decoded bytes. As Base64 that takes 22,369,624 characters, and as an array of
// numbers, at up to four characters per byte, about 67 million, so a frame at the limit fits the
// message limit in either form. The scan in parse_relay_wire_message and the codec's fallback both
// use this value; they have to agree on what is too long to decode.
inline constexpr std::uint64_t kMaxFrameBytes = 16'777'216;

// A Base64 member ("payload_b64"), read strictly. Exactly one of three states:
// - valid and at most kMaxFrameBytes long decoded: `bytes` holds them;
// - valid but longer: `bytes` is empty and only `decoded_len` is known;
// - invalid: `fault` describes why, and `invalid_text` keeps the text so that writing the
//   record gives it back.
struct Base64Text {
  // Empty for an invalid text and for an oversize one as well as for a text that holds no data, so
  // emptiness alone does not mean the sender sent nothing. Look at `fault` and `decoded_len`
  // first.
  Bytes bytes;
  // Stays 0 for an invalid text. The codec's write compares it with bytes.size() to tell a kept
  // text from an oversize one, so code that changes `bytes` must change this too; otherwise write
  // gives out zero bytes of this length in place of the data.
  std::uint64_t decoded_len = 0;
  // Once set, it decides how the record is written: write gives back `invalid_text` and looks at
  // neither `bytes` nor `decoded_len`.
  std::optional<std::string> fault;
  // The sender's text word for word, filled only together with `fault`. Logs should take `fault`,
  // which describes the text without quoting it whole.
  std::string invalid_text;

  bool valid() const { return !fault.has_value(); }
  // The limit itself is still within bounds: 16,777,216 is not oversize, 16,777,217 is. An
  // oversize text is well-formed Base64, so a caller that tests only valid() would take its empty
  // `bytes` for the data.
  bool oversize() const { return valid() && decoded_len > kMaxFrameBytes; }
  // Two oversize texts of the same length compare equal whatever they contained, because only the
  // length was kept.
  friend bool operator==(const Base64Text&, const Base64Text&) = default;
};

// The relay's description of a refused Base64 text: "invalid length 5", "invalid byte
// 0x0a at offset 12", "invalid padding at offset 6" or "invalid last symbol at offset 3".
// A length that is not a multiple of four is reported before anything else.
std::string base64_fault_text(std::string_view text, const base64::Error& e);

}  // namespace qm::relay

namespace qm::json {

// An explicit specialization has to be declared before anything makes the compiler instantiate
// Codec for this type. That is why the relay namespace is closed here and reopened below, ahead of
// the frame records that have a Base64Text member.
template <>
struct Codec<relay::Base64Text> {
  // Returns false only when the value is not a string. Bad Base64 still returns true and is
  // recorded in `out.fault`, so one bad frame text does not make the whole message unreadable; for
  // example "abcde" succeeds with the fault "invalid length 5". It first takes over bytes already
  // decoded during the scan. Failing that, it checks the length modulo four, then either decodes
  // the text or, past the frame limit, only validates and measures it. `out` is reset at the
  // start, so nothing from an earlier read remains.
  static bool read(const Value& v, relay::Base64Text& out, std::string& fault);
  // Gives back an invalid text unchanged and encodes kept bytes afresh. An oversize text comes
  // back with the right length but zero content: a decoded length of 20,000,000 allocates that
  // many zero bytes and writes 26,666,668 characters. Writing such a record therefore costs the
  // memory that reading it avoided.
  static void write(Writer& w, const relay::Base64Text& t);
};

}  // namespace qm::json

namespace qm::relay {

namespace payload {

// The image can arrive in either of two members, `payload` or `payload_b64`.
// decode_capture_payload_b64 settles which one counts: `payload` when it holds any bytes,
// otherwise the Base64 text, otherwise none.
struct CaptureFrame {
  std::uint64_t frame_id = 0;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The length the sender declares, read independently of the bytes themselves. The decoder
  // compares the two; for a frame without bytes this number is all that passes on to the event.
  std::uint64_t payload_len = 0;
  Bytes payload;
  std::optional<Base64Text> payload_b64;
  // The four dirty members are optional one by one, and nothing in the record ties them together,
  // so code using them must cope with some being set and others not. event::CaptureFrame has no
  // place for them, nor for `enc` and `seq`; whoever needs these must read them before the payload
  // is consumed by the decoder.
  std::optional<std::uint32_t> dirty_x;
  std::optional<std::uint32_t> dirty_y;
  std::optional<std::uint32_t> dirty_w;
  std::optional<std::uint32_t> dirty_h;
  bool enc = false;
  std::uint64_t seq = 0;
  friend bool operator==(const CaptureFrame&, const CaptureFrame&) = default;
};
// The parameter carries no data. Its type brings the record's own namespace into
// argument-dependent lookup, so the function belongs beside its struct. The quoted names are the
// wire format and are independent of the C++ names: renaming a member is harmless if its string
// stays, while changing a string breaks the exchange with the other side. Entries follow the order
// of the struct's members, which is the order encode_relay_wire_message promises. The tables below
// work the same way.
constexpr auto json_record(json::For<CaptureFrame>) {
  using T = CaptureFrame;
  return json::record<T>("CaptureFrame", json::field<&T::frame_id>("frame_id"), json::field<&T::codec>("codec"),
                         json::field<&T::width>("width"), json::field<&T::height>("height"),
                         json::field<&T::payload_len>("payload_len"), json::field<&T::payload>("payload").or_default(),
                         json::field<&T::payload_b64>("payload_b64"), json::field<&T::dirty_x>("dirty_x"),
                         json::field<&T::dirty_y>("dirty_y"), json::field<&T::dirty_w>("dirty_w"),
                         json::field<&T::dirty_h>("dirty_h"), json::field<&T::enc>("enc").or_default(),
                         json::field<&T::seq>("seq").or_default());
}

// Both keys are plain strings, not Base64Text, and their names differ from the "payload_b64" key
// that the scan decodes, so reading the message leaves them as text and does not check their
// encoding. RelayEvent has no alternative for this kind.
struct MediaKeyHandshake {
  std::optional<std::string> operator_media_pk_b64;
  std::optional<std::string> endpoint_ephemeral_pk_b64;
  friend bool operator==(const MediaKeyHandshake&, const MediaKeyHandshake&) = default;
};
constexpr auto json_record(json::For<MediaKeyHandshake>) {
  using T = MediaKeyHandshake;
  return json::record<T>("MediaKeyHandshake", json::field<&T::operator_media_pk_b64>("operator_media_pk_b64"),
                         json::field<&T::endpoint_ephemeral_pk_b64>("endpoint_ephemeral_pk_b64"));
}

// Carries its bytes in the same two ways as a capture frame. The event made from it has no
// declared length, so once decoded the size of its bytes is the only length left.
struct AudioFrame {
  std::uint64_t seq = 0;
  std::string codec;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint32_t samples_per_channel = 0;
  std::uint64_t payload_len = 0;
  Bytes payload;
  std::optional<Base64Text> payload_b64;
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};
constexpr auto json_record(json::For<AudioFrame>) {
  using T = AudioFrame;
  return json::record<T>("AudioFrame", json::field<&T::seq>("seq"), json::field<&T::codec>("codec"),
                         json::field<&T::sample_rate>("sample_rate"), json::field<&T::channels>("channels"),
                         json::field<&T::samples_per_channel>("samples_per_channel"),
                         json::field<&T::payload_len>("payload_len"), json::field<&T::payload>("payload").or_default(),
                         json::field<&T::payload_b64>("payload_b64"));
}

// As with audio, the declared length does not reach the event; `origin` does.
struct WebcamFrame {
  std::uint64_t frame_id = 0;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string origin;
  std::uint64_t payload_len = 0;
  Bytes payload;
  std::optional<Base64Text> payload_b64;
  friend bool operator==(const WebcamFrame&, const WebcamFrame&) = default;
};
constexpr auto json_record(json::For<WebcamFrame>) {
  using T = WebcamFrame;
  return json::record<T>("WebcamFrame", json::field<&T::frame_id>("frame_id"), json::field<&T::codec>("codec"),
                         json::field<&T::width>("width"), json::field<&T::height>("height"),
                         json::field<&T::origin>("origin"), json::field<&T::payload_len>("payload_len"),
                         json::field<&T::payload>("payload").or_default(), json::field<&T::payload_b64>("payload_b64"));
}

struct Pointer {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint16_t buttons = 0;
  // `kind` and `button` are marked omit_default in the table, so an empty one is left out of the
  // written text. Other optional members, such as the channel of a chat message, do not have this
  // mark. An empty `button` is not the same as button 0.
  std::optional<std::string> kind;
  std::optional<std::uint16_t> button;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
constexpr auto json_record(json::For<Pointer>) {
  using T = Pointer;
  return json::record<T>("Pointer", json::field<&T::x>("x"), json::field<&T::y>("y"),
                         json::field<&T::buttons>("buttons"), json::field<&T::kind>("kind").omit_default(),
                         json::field<&T::button>("button").omit_default());
}

struct Key {
  std::string code;
  bool pressed = false;
  friend bool operator==(const Key&, const Key&) = default;
};
constexpr auto json_record(json::For<Key>) {
  return json::record<Key>("Key", json::field<&Key::code>("code"), json::field<&Key::pressed>("pressed"));
}

struct MonitorSelect {
  // A text, whereas QelMonitor carries a numeric output_index and a name but no member called
  // monitor_id. The records do not define how the two correspond.
  std::string monitor_id;
  friend bool operator==(const MonitorSelect&, const MonitorSelect&) = default;
};
constexpr auto json_record(json::For<MonitorSelect>) {
  return json::record<MonitorSelect>("MonitorSelect", json::field<&MonitorSelect::monitor_id>("monitor_id"));
}

}  // namespace payload

struct QelMonitor {
  std::uint32_t output_index = 0;
  std::string name;
  // Origins are signed while sizes are not, because a monitor placed left of or above the
  // desktop's zero point has negative coordinates; one of width 1920 directly to the left starts
  // at x = -1920.
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Starts at 100, unlike the zeros around it, so a monitor built in code without a scale counts
  // as unscaled and not as scaled to nothing.
  std::uint16_t scale_percent = 100;
  bool primary = false;
  friend bool operator==(const QelMonitor&, const QelMonitor&) = default;
};
constexpr auto json_record(json::For<QelMonitor>) {
  using T = QelMonitor;
  return json::record<T>("QelMonitor", json::field<&T::output_index>("output_index"), json::field<&T::name>("name"),
                         json::field<&T::origin_x>("origin_x").or_default(),
                         json::field<&T::origin_y>("origin_y").or_default(), json::field<&T::width>("width"),
                         json::field<&T::height>("height"), json::field<&T::scale_percent>("scale_percent").or_default(),
                         json::field<&T::primary>("primary").or_default());
}

enum class SpecialKeyName : std::uint8_t { SecureAttention, CtrlAltDel, AltTab, AltF4, PrintScreen };
// Names pair with the enumerators by position, not by spelling: AltTab has the value 2 and takes
// the third string, "alt_tab". A new key needs its enumerator and its string at the same place in
// both lists.
constexpr auto json_enum(json::For<SpecialKeyName>) {
  return json::enumeration<SpecialKeyName>("secure_attention", "ctrl_alt_del", "alt_tab", "alt_f4", "print_screen");
}

namespace payload {

// "monitor_list" and "monitor_changed" carry the same members.
template <int Changed>
struct Monitors {
  std::vector<QelMonitor> monitors;
  std::uint32_t selected_output_index = 0;
  // Optional beside the `primary` flag each monitor has. The record does not make the two agree,
  // so a message may mark a primary monitor in the list and leave this empty.
  std::optional<std::uint32_t> primary_output_index;
  // Sent in addition to the list and read as a separate number; the table does not compare it with
  // monitors.size(). Code that builds this record must set both.
  std::uint64_t monitor_count = 0;
  bool runtime_present = false;
  bool selection_ready = false;
  friend bool operator==(const Monitors&, const Monitors&) = default;
};
using MonitorList = Monitors<0>;
using MonitorChanged = Monitors<1>;
// `Changed` adds no data; it makes two distinct types, so the payload variant can hold both and
// tell them apart by index, which is how each gets its own tag. Being unrelated types, one cannot
// be assigned to the other. event::Monitors merges them again: it keeps a MonitorList together
// with a `changed` flag.
template <int Changed>
constexpr auto json_record(json::For<Monitors<Changed>>) {
  using T = Monitors<Changed>;
  return json::record<T>(Changed ? "MonitorChanged" : "MonitorList", json::field<&T::monitors>("monitors"),
                         json::field<&T::selected_output_index>("selected_output_index"),
                         json::field<&T::primary_output_index>("primary_output_index"),
                         json::field<&T::monitor_count>("monitor_count"),
                         json::field<&T::runtime_present>("runtime_present"),
                         json::field<&T::selection_ready>("selection_ready"));
}

struct SpecialKey {
  SpecialKeyName key = SpecialKeyName::SecureAttention;
  friend bool operator==(const SpecialKey&, const SpecialKey&) = default;
};
constexpr auto json_record(json::For<SpecialKey>) {
  return json::record<SpecialKey>("SpecialKey", json::field<&SpecialKey::key>("key"));
}

// Has no alternative in RelayEvent, and the same goes for PerfPrefs and Privacy below. The codec
// name is free text here, as it is in the frame records.
struct SetCodec {
  std::string codec;
  friend bool operator==(const SetCodec&, const SetCodec&) = default;
};
constexpr auto json_record(json::For<SetCodec>) {
  return json::record<SetCodec>("SetCodec", json::field<&SetCodec::codec>("codec"));
}

struct PerfPrefs {
  std::string quality;
  std::uint8_t fps_cap = 0;
  bool suppress_wallpaper = false;
  bool suppress_animations = false;
  friend bool operator==(const PerfPrefs&, const PerfPrefs&) = default;
};
// Every member is marked or_default, so a sender may name just the preferences it cares about. A
// missing one then reads as empty, 0 or false, which cannot be told from a sender that wrote that
// value.
constexpr auto json_record(json::For<PerfPrefs>) {
  using T = PerfPrefs;
  return json::record<T>("PerfPrefs", json::field<&T::quality>("quality").or_default(),
                         json::field<&T::fps_cap>("fps_cap").or_default(),
                         json::field<&T::suppress_wallpaper>("suppress_wallpaper").or_default(),
                         json::field<&T::suppress_animations>("suppress_animations").or_default());
}

struct Privacy {
  bool blank_screen = false;
  bool lock_input = false;
  friend bool operator==(const Privacy&, const Privacy&) = default;
};
constexpr auto json_record(json::For<Privacy>) {
  return json::record<Privacy>("Privacy", json::field<&Privacy::blank_screen>("blank_screen").or_default(),
                               json::field<&Privacy::lock_input>("lock_input").or_default());
}

struct ClipboardPaste {
  std::string text;
  // Needed only to check the text against what the sender declared; input::ClipboardPaste keeps
  // the text and the audit flag and drops this.
  std::uint64_t text_len = 0;
  bool audit_required = false;
  friend bool operator==(const ClipboardPaste&, const ClipboardPaste&) = default;
};
constexpr auto json_record(json::For<ClipboardPaste>) {
  using T = ClipboardPaste;
  return json::record<T>("ClipboardPaste", json::field<&T::text>("text"), json::field<&T::text_len>("text_len"),
                         json::field<&T::audit_required>("audit_required"));
}

struct ClipboardAck {
  bool accepted = false;
  friend bool operator==(const ClipboardAck&, const ClipboardAck&) = default;
};
constexpr auto json_record(json::For<ClipboardAck>) {
  return json::record<ClipboardAck>("ClipboardAck", json::field<&ClipboardAck::accepted>("accepted"));
}

struct ClipboardRequest {
  bool audit_required = false;
  friend bool operator==(const ClipboardRequest&, const ClipboardRequest&) = default;
};
constexpr auto json_record(json::For<ClipboardRequest>) {
  return json::record<ClipboardRequest>(
      "ClipboardRequest", json::field<&ClipboardRequest::audit_required>("audit_required").or_default());
}

struct ClipboardCopy {
  std::string text;
  std::uint64_t text_len = 0;
  bool audit_required = false;
  friend bool operator==(const ClipboardCopy&, const ClipboardCopy&) = default;
};
// `audit_required` may be left out of a copy but not out of a paste, whose table lacks the
// or_default mark. Adding or removing that mark changes which messages are accepted.
constexpr auto json_record(json::For<ClipboardCopy>) {
  using T = ClipboardCopy;
  return json::record<T>("ClipboardCopy", json::field<&T::text>("text"), json::field<&T::text_len>("text_len"),
                         json::field<&T::audit_required>("audit_required").or_default());
}

// `native` is the clipboard subsystem's message, read and written in the relay's format
// (shared_clipboard.hpp).
struct ClipboardNative {
  // Declared by the sender and, unlike the text lengths of a paste or copy, carried on into
  // event::ClipboardNative.
  std::uint64_t byte_len = 0;
  bool audit_required = false;
  clipboard::ClipboardMsg native;
  friend bool operator==(const ClipboardNative&, const ClipboardNative&) = default;
};
constexpr auto json_record(json::For<ClipboardNative>) {
  using T = ClipboardNative;
  return json::record<T>("ClipboardNative", json::field<&T::byte_len>("byte_len"),
                         json::field<&T::audit_required>("audit_required").or_default(),
                         json::field<&T::native>("native").names_only().every_member());
}

// Reading accepts a blank or very long text. validate_chat_text and the kMaxChatChars limit of
// 4,000 come into play only with the decoder, so code that uses this record directly has not had
// those checks.
struct ChatMessage {
  std::string text;
  std::uint64_t text_len = 0;
  std::optional<std::string> channel;
  bool audit_required = false;
  std::optional<std::string> sender_role;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
constexpr auto json_record(json::For<ChatMessage>) {
  using T = ChatMessage;
  return json::record<T>("ChatMessage", json::field<&T::text>("text"), json::field<&T::text_len>("text_len"),
                         json::field<&T::channel>("channel"),
                         json::field<&T::audit_required>("audit_required").or_default(),
                         json::field<&T::sender_role>("sender_role"));
}

// The shell message sits under its own "msg" member and is not spread into the payload object, so
// its keys cannot clash with the payload's "type" tag. ShellEvent does the same with "event".
struct Shell {
  QelShellMsg msg;
  friend bool operator==(const Shell&, const Shell&) = default;
};
constexpr auto json_record(json::For<Shell>) { return json::record<Shell>("Shell", json::field<&Shell::msg>("msg")); }

struct ShellEvent {
  QelShellEvent event;
  friend bool operator==(const ShellEvent&, const ShellEvent&) = default;
};
constexpr auto json_record(json::For<ShellEvent>) {
  return json::record<ShellEvent>("ShellEvent", json::field<&ShellEvent::event>("event"));
}

// Reaches the event side whole: event::InputDispatchAck wraps this very record, so a member added
// here appears there without further work.
struct InputDispatchAck {
  std::uint64_t accepted_commands = 0;
  std::uint64_t dropped_clipboard_commands = 0;
  std::uint64_t dropped_over_batch_limit = 0;
  bool clipboard_accepted = false;
  bool audit_required = false;
  std::optional<std::string> event_code;
  friend bool operator==(const InputDispatchAck&, const InputDispatchAck&) = default;
};
constexpr auto json_record(json::For<InputDispatchAck>) {
  using T = InputDispatchAck;
  return json::record<T>("InputDispatchAck", json::field<&T::accepted_commands>("accepted_commands"),
                         json::field<&T::dropped_clipboard_commands>("dropped_clipboard_commands"),
                         json::field<&T::dropped_over_batch_limit>("dropped_over_batch_limit"),
                         json::field<&T::clipboard_accepted>("clipboard_accepted"),
                         json::field<&T::audit_required>("audit_required"), json::field<&T::event_code>("event_code"));
}

// The decoder's event type groups this acknowledgement with pointer and key input in RelayInput,
// not with the other acknowledgements.
struct FrameRenderedAck {
  std::uint64_t frame_id = 0;
  std::uint64_t nonzero_pixels = 0;
  bool blank = false;
  friend bool operator==(const FrameRenderedAck&, const FrameRenderedAck&) = default;
};
constexpr auto json_record(json::For<FrameRenderedAck>) {
  using T = FrameRenderedAck;
  return json::record<T>("FrameRenderedAck", json::field<&T::frame_id>("frame_id"),
                         json::field<&T::nonzero_pixels>("nonzero_pixels"), json::field<&T::blank>("blank"));
}

// `transfer_id` is what links an offer, its chunks, their acknowledgements and the completion; the
// records keep no other tie between them. `sha256` is read as ordinary text, so its length and
// digits are not checked by the table.
struct FileOffer {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};
constexpr auto json_record(json::For<FileOffer>) {
  using T = FileOffer;
  return json::record<T>("FileOffer", json::field<&T::transfer_id>("transfer_id"),
                         json::field<&T::file_name>("file_name"), json::field<&T::size>("size"),
                         json::field<&T::sha256>("sha256"));
}

// Chunk bytes have no Base64 form and travel as an array of numbers. parse_relay_wire_message
// packs such arrays to one byte per item, and the decoder's limits include kMaxChunkBytes, 65,536.
struct FileChunk {
  std::string transfer_id;
  std::uint32_t seq = 0;
  std::uint64_t payload_len = 0;
  Bytes payload;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};
constexpr auto json_record(json::For<FileChunk>) {
  using T = FileChunk;
  return json::record<T>("FileChunk", json::field<&T::transfer_id>("transfer_id"), json::field<&T::seq>("seq"),
                         json::field<&T::payload_len>("payload_len"), json::field<&T::payload>("payload").or_default());
}

struct FileComplete {
  std::string transfer_id;
  bool success = false;
  std::optional<std::string> reason;
  friend bool operator==(const FileComplete&, const FileComplete&) = default;
};
// The key names come from a shared array by index, so that array must keep the order transfer_id,
// success, reason. Swapping two entries there would still compile and would change which member
// each key fills.
constexpr auto json_record(json::For<FileComplete>) {
  using T = FileComplete;
  return json::record<T>("FileComplete", json::field<&T::transfer_id>(kFileCompleteKeys[0]),
                         json::field<&T::success>(kFileCompleteKeys[1]), json::field<&T::reason>(kFileCompleteKeys[2]));
}

struct FileAck {
  std::string transfer_id;
  std::uint32_t seq = 0;
  friend bool operator==(const FileAck&, const FileAck&) = default;
};
constexpr auto json_record(json::For<FileAck>) {
  return json::record<FileAck>("FileAck", json::field<&FileAck::transfer_id>("transfer_id"),
                               json::field<&FileAck::seq>("seq"));
}

struct FileSaveResult {
  std::string transfer_id;
  bool saved = false;
  // `path` and `error` are optional independently of `saved`; the record does not enforce that a
  // success has a path or a failure an error.
  std::optional<std::string> path;
  std::optional<std::string> error;
  friend bool operator==(const FileSaveResult&, const FileSaveResult&) = default;
};
constexpr auto json_record(json::For<FileSaveResult>) {
  using T = FileSaveResult;
  return json::record<T>("FileSaveResult", json::field<&T::transfer_id>("transfer_id"), json::field<&T::saved>("saved"),
                         json::field<&T::path>("path"), json::field<&T::error>("error"));
}

struct FileRequest {
  std::string transfer_id;
  std::string path;
  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};
constexpr auto json_record(json::For<FileRequest>) {
  return json::record<FileRequest>("FileRequest", json::field<&FileRequest::transfer_id>("transfer_id"),
                                   json::field<&FileRequest::path>("path"));
}

// Has no alternative in RelayEvent, so a feature frame does not come out of the decoder as an
// event of its own. Its bytes, like those of a file chunk, have no Base64 form.
struct FeatureFrame {
  std::string channel;
  std::string message_id;
  std::uint64_t payload_len = 0;
  Bytes payload;
  friend bool operator==(const FeatureFrame&, const FeatureFrame&) = default;
};
constexpr auto json_record(json::For<FeatureFrame>) {
  using T = FeatureFrame;
  return json::record<T>("FeatureFrame", json::field<&T::channel>("channel"), json::field<&T::message_id>("message_id"),
                         json::field<&T::payload_len>("payload_len"), json::field<&T::payload>("payload").or_default());
}

struct WebRtcOffer {
  std::string sdp;
  friend bool operator==(const WebRtcOffer&, const WebRtcOffer&) = default;
};
constexpr auto json_record(json::For<WebRtcOffer>) {
  return json::record<WebRtcOffer>("WebRtcOffer", json::field<&WebRtcOffer::sdp>("sdp"));
}

struct WebRtcAnswer {
  std::string sdp;
  friend bool operator==(const WebRtcAnswer&, const WebRtcAnswer&) = default;
};
constexpr auto json_record(json::For<WebRtcAnswer>) {
  return json::record<WebRtcAnswer>("WebRtcAnswer", json::field<&WebRtcAnswer::sdp>("sdp"));
}

struct WebRtcIceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  // Optional because 0 is a real value, the index of the first media section, and must stay
  // distinct from an index that was not given.
  std::optional<std::uint16_t> sdp_mline_index;
  friend bool operator==(const WebRtcIceCandidate&, const WebRtcIceCandidate&) = default;
};
// The aliases let the reader accept the spelling that the WebRTC browser interface uses, sdpMid
// and sdpMLineIndex, and one more underscore variant. Dropping an alias would turn away candidates
// from peers that use that spelling.
constexpr auto json_record(json::For<WebRtcIceCandidate>) {
  using T = WebRtcIceCandidate;
  return json::record<T>("WebRtcIceCandidate", json::field<&T::candidate>("candidate"),
                         json::field<&T::sdp_mid>("sdp_mid").alias("sdpMid"),
                         json::field<&T::sdp_mline_index>("sdp_mline_index")
                             .alias("sdpMLineIndex")
                             .alias("sdp_m_line_index"));
}

// The tag alone is the message. The empty struct exists so that the variant has an alternative to
// match "webrtc_ice_complete", and any two of them are equal.
struct WebRtcIceComplete {
  friend bool operator==(const WebRtcIceComplete&, const WebRtcIceComplete&) = default;
};
constexpr auto json_record(json::For<WebRtcIceComplete>) { return json::record<WebRtcIceComplete>("WebRtcIceComplete"); }

// The print kinds carry the printing subsystem's PrinterDescriptor and PrintOptions. The
// relay writes their every member, where the printer channel leaves an empty media size
// out.
struct PrintAnnounce {
  std::uint64_t seq = 0;
  // The table sets no bound on the list. The limits of 64 printers and 128 bytes for a printer id
  // are declared with the decoder, in event.hpp.
  std::vector<PrinterDescriptor> printers;
  friend bool operator==(const PrintAnnounce&, const PrintAnnounce&) = default;
};
constexpr auto json_record(json::For<PrintAnnounce>) {
  return json::record<PrintAnnounce>("PrintAnnounce", json::field<&PrintAnnounce::seq>("seq"),
                                     json::field<&PrintAnnounce::printers>("printers"));
}

struct PrintJobRequest {
  std::string job_id;
  std::string printer_id;
  std::string mime_type;
  // Empty when the sender gives no size, which differs from a declared 0. Code that sizes a buffer
  // or shows progress has to handle the missing case.
  std::optional<std::uint64_t> total_bytes;
  std::string title;
  PrintOptions options;
  friend bool operator==(const PrintJobRequest&, const PrintJobRequest&) = default;
};
constexpr auto json_record(json::For<PrintJobRequest>) {
  using T = PrintJobRequest;
  // As with FileComplete, the names are taken by position from a shared array: k[0] must name
  // job_id and k[5] the options. A key inserted in the middle of that array would shift every name
  // after it.
  const auto& k = kPrintJobRequestKeys;
  return json::record<T>("PrintJobRequest", json::field<&T::job_id>(k[0]), json::field<&T::printer_id>(k[1]),
                         json::field<&T::mime_type>(k[2]), json::field<&T::total_bytes>(k[3]),
                         json::field<&T::title>(k[4]).or_default(), json::field<&T::options>(k[5]).every_member());
}

struct PrintJobChunk {
  std::string job_id;
  std::uint32_t seq = 0;
  std::uint64_t payload_len = 0;
  Bytes payload;
  // Marks the end of the job's data inside the chunk itself, where a file transfer has the
  // separate FileComplete. It matters because the request may not have given a total size.
  bool last = false;
  friend bool operator==(const PrintJobChunk&, const PrintJobChunk&) = default;
};
constexpr auto json_record(json::For<PrintJobChunk>) {
  using T = PrintJobChunk;
  return json::record<T>("PrintJobChunk", json::field<&T::job_id>("job_id"), json::field<&T::seq>("seq"),
                         json::field<&T::payload_len>("payload_len"), json::field<&T::payload>("payload").or_default(),
                         json::field<&T::last>("last").or_default());
}

struct PrintJobAccepted {
  std::string job_id;
  friend bool operator==(const PrintJobAccepted&, const PrintJobAccepted&) = default;
};
constexpr auto json_record(json::For<PrintJobAccepted>) {
  return json::record<PrintJobAccepted>("PrintJobAccepted", json::field<&PrintJobAccepted::job_id>("job_id"));
}

struct PrintJobDone {
  std::string job_id;
  // `pages` and `bytes` are each optional, so a finished job may report neither; an empty value
  // means not reported, not zero.
  std::optional<std::uint32_t> pages;
  std::optional<std::uint64_t> bytes;
  friend bool operator==(const PrintJobDone&, const PrintJobDone&) = default;
};
constexpr auto json_record(json::For<PrintJobDone>) {
  return json::record<PrintJobDone>("PrintJobDone", json::field<&PrintJobDone::job_id>("job_id"),
                                    json::field<&PrintJobDone::pages>("pages"),
                                    json::field<&PrintJobDone::bytes>("bytes"));
}

struct PrintJobError {
  std::string job_id;
  std::string message;
  friend bool operator==(const PrintJobError&, const PrintJobError&) = default;
};
constexpr auto json_record(json::For<PrintJobError>) {
  return json::record<PrintJobError>("PrintJobError", json::field<&PrintJobError::job_id>("job_id"),
                                     json::field<&PrintJobError::message>("message"));
}

// The body is kept as a tree until the decoder reads it as a diagnostics message.
struct Diagnostics {
  // Because any JSON tree is accepted here, a body that is not a valid diagnostics message does
  // not make parse_relay_wire_message fail; the problem shows only when the decoder turns it into
  // a QelDiagMessage.
  json::Document body;
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};
constexpr auto json_record(json::For<Diagnostics>) {
  return json::record<Diagnostics>("Diagnostics", json::field<&Diagnostics::body>("body"));
}

struct ControlState {
  std::string controller_join_id;
  std::string controller_operator_id;
  std::vector<std::string> participants;
  // Read separately from `participants`, and the table does not compare the two.
  std::uint64_t participant_count = 0;
  std::string reason;
  friend bool operator==(const ControlState&, const ControlState&) = default;
};
constexpr auto json_record(json::For<ControlState>) {
  using T = ControlState;
  return json::record<T>("ControlState", json::field<&T::controller_join_id>("controller_join_id"),
                         json::field<&T::controller_operator_id>("controller_operator_id"),
                         json::field<&T::participants>("participants"),
                         json::field<&T::participant_count>("participant_count"), json::field<&T::reason>("reason"));
}

struct ControlRequest {
  // Kept as text here, unlike SpecialKeyName, which is an enumeration already in the record. The
  // decoder maps it to ControlAction, whose values are Request, Grant and Release, so an unknown
  // action is a matter for the decoder and not for the JSON reader.
  std::string action;
  std::optional<std::string> target_join_id;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};
constexpr auto json_record(json::For<ControlRequest>) {
  return json::record<ControlRequest>("ControlRequest", json::field<&ControlRequest::action>("action"),
                                      json::field<&ControlRequest::target_join_id>("target_join_id"));
}

struct Close {
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
constexpr auto json_record(json::For<Close>) { return json::record<Close>("Close", json::field<&Close::reason>("reason")); }

}  // namespace payload

// The order of the alternatives is part of the wire format, because the tag is looked up by index.
// A default-constructed payload holds the first alternative, an empty CaptureFrame, and the
// inherited constructors let any kind be passed where a payload is expected.
struct QelRelayWirePayload
    : std::variant<payload::CaptureFrame, payload::MediaKeyHandshake, payload::AudioFrame, payload::WebcamFrame,
                   payload::Pointer, payload::Key, payload::MonitorSelect, payload::MonitorList,
                   payload::MonitorChanged, payload::SpecialKey, payload::SetCodec, payload::PerfPrefs,
                   payload::Privacy, payload::ClipboardPaste, payload::ClipboardAck, payload::ClipboardRequest,
                   payload::ClipboardCopy, payload::ClipboardNative, payload::ChatMessage, payload::Shell,
                   payload::ShellEvent, payload::InputDispatchAck, payload::FrameRenderedAck, payload::FileOffer,
                   payload::FileChunk, payload::FileComplete, payload::FileAck, payload::FileSaveResult,
                   payload::FileRequest, payload::FeatureFrame, payload::WebRtcOffer, payload::WebRtcAnswer,
                   payload::WebRtcIceCandidate, payload::WebRtcIceComplete, payload::PrintAnnounce,
                   payload::PrintJobRequest, payload::PrintJobChunk, payload::PrintJobAccepted, payload::PrintJobDone,
                   payload::PrintJobError, payload::Diagnostics, payload::ControlState, payload::ControlRequest,
                   payload::Close> {
  using variant::variant;
};
// Tags match the alternatives by position: MonitorChanged has index 8 and so takes the ninth tag,
// "monitor_changed". A new kind needs its struct, its table, its place in the variant and its tag
// at that same place here. Two tags swapped by mistake would still compile, but payload_tag would
// report the wrong kind and messages would be read with the wrong table.
constexpr auto json_union(json::For<QelRelayWirePayload>) {
  return json::tagged_union<QelRelayWirePayload>(
      "QelRelayWirePayload", "type", "capture_frame", "media_key_handshake", "audio_frame", "webcam_frame", "pointer",
      "key", "monitor_select", "monitor_list", "monitor_changed", "special_key", "set_codec", "perf_prefs", "privacy",
      "clipboard_paste", "clipboard_ack", "clipboard_request", "clipboard_copy", "clipboard_native", "chat_message",
      "shell", "shell_event", "input_dispatch_ack", "frame_rendered_ack", "file_offer", "file_chunk", "file_complete",
      "file_ack", "file_save_result", "file_request", "feature_frame", "webrtc_offer", "webrtc_answer",
      "webrtc_ice_candidate", "webrtc_ice_complete", "print_announce", "print_job_request", "print_job_chunk",
      "print_job_accepted", "print_job_done", "print_job_error", "diagnostics", "control_state", "control_request",
      "close");
}

// The tag value of a payload ("capture_frame").
std::string_view payload_tag(const QelRelayWirePayload& p);

// The four ids are plain strings that the table reads without checking; whether they belong to the
// current session is for the caller to compare. The payload is nested under "message", so its own
// members, such as the `reason` of a close, stay apart from the envelope's.
struct QelRelayWireMessage {
  std::string endpoint_id;
  std::string session_id;
  std::string join_id;
  std::string operator_id;
  QelRelayWirePayload message;
  friend bool operator==(const QelRelayWireMessage&, const QelRelayWireMessage&) = default;
};
constexpr auto json_record(json::For<QelRelayWireMessage>) {
  using T = QelRelayWireMessage;
  return json::record<T>("QelRelayWireMessage", json::field<&T::endpoint_id>("endpoint_id"),
                         json::field<&T::session_id>("session_id"), json::field<&T::join_id>("join_id"),
                         json::field<&T::operator_id>("operator_id"), json::field<&T::message>("message"));
}

// Reads one relay message (text or binary WebSocket message alike). A text longer than
// `max_bytes` is refused before any parsing with WireMessageTooLarge; every reading fault
// gives InvalidWireMessage with the JSON reader's description, which quotes no string value.
Result<QelRelayWireMessage, RelayRouteError> parse_relay_wire_message(std::string_view text,
                                                                      std::uint64_t max_bytes = kMaxWireMessageBytes);

// Writes a message back as compact JSON text, members in declaration order.
std::string encode_relay_wire_message(const QelRelayWireMessage& msg);

// Writes a message as the client sends it to the relay: compact, with the keys of every
// object in ascending byte order.
std::string write_outbound_relay_message(const QelRelayWireMessage& msg);

}  // namespace qm::relay
