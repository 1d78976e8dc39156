#pragma once
// RFB 3.8 as this client speaks it: the wire types, the error of a remote-desktop
// session, and pure parsers and encoders over byte spans. Parsers never block: when a
// span is too short they say how many bytes they need and whether the missing part is
// an integer field or a byte block, so the task that feeds them can report the end of
// the stream the way each field calls for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/core/base/error.hpp"

namespace qm::rfb {

// ---------------------------------------------------------------------------------
// Errors

struct RfbSessionError {
  enum class Kind : std::uint8_t { Io, Protocol, ServerReason, UnsupportedEncoding };

  Kind kind;
  std::optional<IoError> io;  // set for Io
  std::string text;           // Protocol and ServerReason
  std::int32_t encoding = 0;  // UnsupportedEncoding

  static RfbSessionError from_io(IoError e);
  static RfbSessionError protocol(std::string text);
  static RfbSessionError server_reason(std::string text);
  static RfbSessionError unsupported_encoding(std::int32_t encoding);
  // The stream ended inside an integer field / inside a byte block.
  static RfbSessionError eof_in_integer();
  static RfbSessionError eof_in_block();

  // "I/O: {}", "protocol: {}", "server reason: {}", "unsupported encoding: {}".
  std::string display() const;

  friend bool operator==(const RfbSessionError&, const RfbSessionError&) = default;
};

// Bounds on sizes the server controls, checked before anything is allocated.
inline constexpr std::uint32_t kMaxFramebufferSide = 16384;
inline constexpr std::uint32_t kMaxZrlePayload = 64u << 20;
inline constexpr std::uint32_t kMaxCursorSide = 256;
inline constexpr std::uint32_t kMaxServerText = 1u << 20;  // reasons and the desktop name
inline constexpr std::uint32_t kMaxServerCutText = 16u << 20;

// ---------------------------------------------------------------------------------
// Parse results

// Where the bytes ran out: in an integer field (U8/U16/U32/S32) or in a byte block of
// known length. At the end of the stream the first gives "unexpected end of file" and
// the second "early eof".
enum class Shortage : std::uint8_t { Integer, Block };

struct NeedMore {
  std::size_t needed;  // bytes the parse needs from its start, in total
  Shortage kind;
  friend bool operator==(const NeedMore&, const NeedMore&) = default;
};

// The end-of-stream error for a parse that wanted more.
RfbSessionError eof_error(const NeedMore& need);

template <typename T>
struct Parsed {
  T value;
  std::size_t consumed;
};

template <typename T>
using ParseResult = std::variant<Parsed<T>, NeedMore, RfbSessionError>;

// A bounds-checked big-endian reader over a span. The first field that does not fit
// records what was missing; every later read fails too.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data) : data_(data) {}

  bool u8(std::uint8_t& out);
  bool u16(std::uint16_t& out);
  bool u32(std::uint32_t& out);
  bool s32(std::int32_t& out);
  // A byte block of n bytes; the result points into the span.
  bool block(std::size_t n, std::span<const std::uint8_t>& out);

  std::size_t pos() const { return pos_; }
  const NeedMore& need() const { return *need_; }

 private:
  bool take(std::size_t n, Shortage kind, const std::uint8_t*& p);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::optional<NeedMore> need_;
};

// ---------------------------------------------------------------------------------
// Handshake

struct PixelFormat {
  std::uint8_t bits_per_pixel = 0;
  std::uint8_t depth = 0;
  bool big_endian = false;
  bool true_colour = false;
  std::uint16_t red_max = 0;
  std::uint16_t green_max = 0;
  std::uint16_t blue_max = 0;
  std::uint8_t red_shift = 0;
  std::uint8_t green_shift = 0;
  std::uint8_t blue_shift = 0;
  friend bool operator==(const PixelFormat&, const PixelFormat&) = default;
};

// What this client asks every server for: 32 bits per pixel, depth 24, little-endian
// true colour, so pixels arrive as blue, green, red, unused.
inline constexpr PixelFormat kClientPixelFormat{32, 24, false, true, 255, 255, 255, 16, 8, 0};

struct ServerInit {
  std::string name;  // UTF-8, invalid sequences replaced by U+FFFD
  PixelFormat pixel_format;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const ServerInit&, const ServerInit&) = default;
};

inline constexpr std::string_view kClientVersion = "RFB 003.008\n";
inline constexpr std::uint8_t kSecurityNone = 1;

// The 12-byte ProtocolVersion. Any "RFB 003.x" banner is accepted.
ParseResult<std::monostate> parse_protocol_version(std::span<const std::uint8_t> data);
// The security-type list. A list of none carries the server's reason.
ParseResult<std::vector<std::uint8_t>> parse_security_types(std::span<const std::uint8_t> data);
// The SecurityResult word, with the reason that follows a failure.
ParseResult<std::monostate> parse_security_result(std::span<const std::uint8_t> data);
ParseResult<ServerInit> parse_server_init(std::span<const std::uint8_t> data);

// SetPixelFormat with kClientPixelFormat (20 bytes).
std::array<std::uint8_t, 20> encode_set_pixel_format();
// SetEncodings: ZRLE, Raw, Cursor, DesktopSize, ExtendedDesktopSize (24 bytes).
std::array<std::uint8_t, 24> encode_set_encodings();

inline constexpr std::int32_t kEncodingRaw = 0;
inline constexpr std::int32_t kEncodingZrle = 16;
inline constexpr std::int32_t kEncodingCursor = -239;
inline constexpr std::int32_t kEncodingDesktopSize = -223;
// A server answers its announcement with a rectangle of it (Xvnc, QEMU) if it takes
// SetDesktopSize; one that never sends one may not know the message and end the
// connection on it (TightVNC does).
inline constexpr std::int32_t kEncodingExtendedDesktopSize = -308;

// ---------------------------------------------------------------------------------
// Server messages (the fixed parts; rfb_reader.hpp walks whole messages)

inline constexpr std::uint8_t kMsgFramebufferUpdate = 0;
inline constexpr std::uint8_t kMsgSetColourMapEntries = 1;
inline constexpr std::uint8_t kMsgBell = 2;
inline constexpr std::uint8_t kMsgServerCutText = 3;

struct RectHeader {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t encoding = 0;
  friend bool operator==(const RectHeader&, const RectHeader&) = default;
};

// ---------------------------------------------------------------------------------
// Client messages

struct DesktopScreen {
  std::uint32_t id = 0;
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const DesktopScreen&, const DesktopScreen&) = default;
};

std::array<std::uint8_t, 10> encode_update_request(bool incremental, std::uint16_t x, std::uint16_t y,
                                                   std::uint16_t width, std::uint16_t height);
std::array<std::uint8_t, 6> encode_pointer_event(std::uint8_t buttons, std::uint16_t x, std::uint16_t y);
std::array<std::uint8_t, 8> encode_key_event(std::uint32_t keysym, bool down);
// SetDesktopSize with 1 to 255 screens; other counts fail with
// "invalid SetDesktopSize screen count: {}".
std::optional<RfbSessionError> encode_set_desktop_size(std::uint16_t width, std::uint16_t height,
                                                       std::span<const DesktopScreen> screens,
                                                       std::vector<std::uint8_t>& out);
// ClientCutText: the 8-byte header then the text as Latin-1 (characters past U+00FF
// become '?').
std::vector<std::uint8_t> encode_client_cut_text(std::string_view utf8_text);

// ---------------------------------------------------------------------------------
// Text helpers

// Decodes UTF-8, replacing each invalid sequence by U+FFFD the way most decoders do
// (one replacement per maximal invalid prefix).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
// Each byte becomes the character of the same number.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);
// Each character below 256 becomes its byte, every other one '?'.
std::string utf8_to_latin1(std::string_view utf8_text);

// ---------------------------------------------------------------------------------
// The in-flight cap

inline constexpr std::uint32_t kDefaultMaxInflight = 2;
inline constexpr const char* kMaxInflightEnv = "QUILLMARSH_RFB_MAX_INFLIGHT";

// 1 to 8; 2 for anything not accepted.
std::uint32_t parse_rfb_max_inflight(std::string_view text);
// From QUILLMARSH_RFB_MAX_INFLIGHT; 2 when unset or not UTF-8.
std::uint32_t read_rfb_max_inflight();
// 0 becomes 1, anything above 8 becomes 8.
std::uint32_t clamp_inflight_cap(std::uint32_t cap);

}  // namespace qm::rfb
