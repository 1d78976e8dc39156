/*
 * Turns the bytes an RFB server sends during the handshake into values, and builds the messages
 * the client sends. Each parser walks a ByteCursor over its span and yields a value with the bytes
 * it used, a NeedMore, or an error. It keeps nothing between calls, so after a NeedMore the caller
 * passes the same bytes again with more behind them. The encoders write big-endian fields into
 * buffers of exact size, and the helpers at the end convert text and settle the cap on requests in
 * flight.
 */
#include "client/core/rfb/rfb.hpp"

#include <algorithm>

#include "client/core/base/env.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::rfb {

// ---------------------------------------------------------------------------------
// Errors

RfbSessionError RfbSessionError::from_io(IoError e) {
  RfbSessionError r{Kind::Io, std::move(e), {}, 0};
  return r;
}
RfbSessionError RfbSessionError::protocol(std::string text) { return {Kind::Protocol, std::nullopt, std::move(text), 0}; }
RfbSessionError RfbSessionError::server_reason(std::string text) {
  return {Kind::ServerReason, std::nullopt, std::move(text), 0};
}
RfbSessionError RfbSessionError::unsupported_encoding(std::int32_t encoding) {
  return {Kind::UnsupportedEncoding, std::nullopt, {}, encoding};
}
RfbSessionError RfbSessionError::eof_in_integer() {
  return from_io(IoError(IoErrorKind::UnexpectedEof, "unexpected end of file"));
}
RfbSessionError RfbSessionError::eof_in_block() { return from_io(IoError(IoErrorKind::UnexpectedEof, "early eof")); }

std::string RfbSessionError::display() const {
  switch (kind) {
    case Kind::Io: return "I/O: " + (io ? io->message() : std::string());
    case Kind::Protocol: return "protocol: " + text;
    case Kind::ServerReason: return "server reason: " + text;
    case Kind::UnsupportedEncoding: return "unsupported encoding: " + std::to_string(encoding);
  }
  return text;
}

RfbSessionError eof_error(const NeedMore& need) {
  return need.kind == Shortage::Integer ? RfbSessionError::eof_in_integer() : RfbSessionError::eof_in_block();
}

// ---------------------------------------------------------------------------------
// ByteCursor

bool ByteCursor::take(std::size_t n, Shortage kind, const std::uint8_t*& p) {
  // The first failure sticks: need_ keeps naming the field that fell short, even if a later,
  // smaller read would have fitted.
  if (need_) return false;
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n. With 10 bytes, pos_ 4 and n 12, only 6 are left, so the read fails and needed becomes 16,
  // counted from the span's start.
  if (data_.size() - pos_ < n) {
    need_ = NeedMore{pos_ + n, kind};
    return false;
  }
  p = data_.data() + pos_;
  pos_ += n;
  return true;
}

bool ByteCursor::u8(std::uint8_t& out) {
  const std::uint8_t* p = nullptr;
  if (!take(1, Shortage::Integer, p)) return false;
  out = p[0];
  return true;
}

bool ByteCursor::u16(std::uint16_t& out) {
  const std::uint8_t* p = nullptr;
  if (!take(2, Shortage::Integer, p)) return false;
  out = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  return true;
}

bool ByteCursor::u32(std::uint32_t& out) {
  const std::uint8_t* p = nullptr;
  if (!take(4, Shortage::Integer, p)) return false;
  out = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return true;
}

bool ByteCursor::s32(std::int32_t& out) {
  std::uint32_t u = 0;
  if (!u32(u)) return false;
  out = static_cast<std::int32_t>(u);
  return true;
}

// A length of zero yields an empty span, unless an earlier read has failed. The result borrows the
// caller's bytes and is valid only as long as they are.
bool ByteCursor::block(std::size_t n, std::span<const std::uint8_t>& out) {
  const std::uint8_t* p = nullptr;
  if (!take(n, Shortage::Block, p)) return false;
  out = std::span<const std::uint8_t>(p, n);
  return true;
}

// ---------------------------------------------------------------------------------
// Handshake

namespace {

// Call it only after a read on c has failed: need() dereferences an optional that is empty until
// then.
template <typename T>
ParseResult<T> need_of(const ByteCursor& c) {
  return c.need();
}

std::string text_of(std::span<const std::uint8_t> bytes) { return utf8_lossy(bytes); }

// A length-prefixed text from the server, bounded before it is read.
bool read_server_text(ByteCursor& c, std::string_view what, std::string& out, std::optional<RfbSessionError>& err) {
  // False has two meanings, so callers look at err first: if set, the length broke the cap and the
  // cursor has no need recorded; if empty, bytes are missing and c.need() says how many.
  std::uint32_t len = 0;
  if (!c.u32(len)) return false;
  if (len > kMaxServerText) {
    err = RfbSessionError::protocol(std::string(what) + " length " + std::to_string(len) + " exceeds 1 MiB cap");
    return false;
  }
  std::span<const std::uint8_t> bytes;
  if (!c.block(len, bytes)) return false;
  out = text_of(bytes);
  return true;
}

}  // namespace

ParseResult<std::monostate> parse_protocol_version(std::span<const std::uint8_t> data) {
  ByteCursor c(data);
  std::span<const std::uint8_t> banner;
  if (!c.block(12, banner)) return need_of<std::monostate>(c);
  static constexpr std::string_view kPrefix = "RFB 003.";
  // Only the first eight bytes are compared, so "RFB 003.003" and "RFB 003.008" pass and "RFB
  // 004.000" fails; the last four bytes are not looked at.
  if (!std::equal(kPrefix.begin(), kPrefix.end(), banner.begin())) {
    return RfbSessionError::protocol("unexpected banner: " + text_of(banner));
  }
  return Parsed<std::monostate>{{}, c.pos()};
}

ParseResult<std::vector<std::uint8_t>> parse_security_types(std::span<const std::uint8_t> data) {
  using R = std::vector<std::uint8_t>;
  ByteCursor c(data);
  std::uint8_t n = 0;
  if (!c.u8(n)) return need_of<R>(c);
  // Zero types means the server refused: a length-prefixed reason follows, and the parse ends in
  // an error even when the reason reads well.
  if (n == 0) {
    std::string reason;
    std::optional<RfbSessionError> err;
    if (!read_server_text(c, "server reason", reason, err)) {
      if (err) return *err;
      return need_of<R>(c);
    }
    return RfbSessionError::server_reason(std::move(reason));
  }
  std::span<const std::uint8_t> types;
  if (!c.block(n, types)) return need_of<R>(c);
  // None must be among the types, but the whole list is returned. A list of 2 and 1 passes and
  // uses 3 bytes; a list of only 2 fails.
  if (std::find(types.begin(), types.end(), kSecurityNone) == types.end()) {
    return RfbSessionError::protocol("server doesn't offer security type None \u2014 not supported in v0.1");
  }
  return Parsed<R>{R(types.begin(), types.end()), c.pos()};
}

ParseResult<std::monostate> parse_security_result(std::span<const std::uint8_t> data) {
  ByteCursor c(data);
  std::uint32_t result = 0;
  if (!c.u32(result)) return need_of<std::monostate>(c);
  // Success uses just these 4 bytes. Any other value must be followed by a reason, so a failure is
  // reported only once the whole reason has arrived.
  if (result == 0) return Parsed<std::monostate>{{}, c.pos()};
  std::string reason;
  std::optional<RfbSessionError> err;
  if (!read_server_text(c, "server reason", reason, err)) {
    if (err) return *err;
    return need_of<std::monostate>(c);
  }
  return RfbSessionError::server_reason(std::move(reason));
}

ParseResult<ServerInit> parse_server_init(std::span<const std::uint8_t> data) {
  ByteCursor c(data);
  ServerInit si;
  std::span<const std::uint8_t> pf;
  // The reads stop at the first that fails, and need_of reports that one. These fixed fields take
  // 20 bytes; the name's length and text follow.
  if (!c.u16(si.width) || !c.u16(si.height) || !c.block(16, pf)) return need_of<ServerInit>(c);
  // Tested before the name is read, so an oversized desktop fails even while the name is still
  // missing. A side of exactly 16384 passes.
  if (si.width > kMaxFramebufferSide || si.height > kMaxFramebufferSide) {
    return RfbSessionError::protocol("framebuffer " + std::to_string(si.width) + "x" + std::to_string(si.height) +
                                     " exceeds 16384x16384 cap");
  }
  si.pixel_format.bits_per_pixel = pf[0];
  si.pixel_format.depth = pf[1];
  si.pixel_format.big_endian = pf[2] != 0;
  si.pixel_format.true_colour = pf[3] != 0;
  // The three maxima are big-endian 16-bit fields whatever the big_endian flag says, as that flag
  // concerns pixels only.
  si.pixel_format.red_max = static_cast<std::uint16_t>((pf[4] << 8) | pf[5]);
  si.pixel_format.green_max = static_cast<std::uint16_t>((pf[6] << 8) | pf[7]);
  si.pixel_format.blue_max = static_cast<std::uint16_t>((pf[8] << 8) | pf[9]);
  si.pixel_format.red_shift = pf[10];
  si.pixel_format.green_shift = pf[11];
  si.pixel_format.blue_shift = pf[12];
  std::optional<RfbSessionError> err;
  if (!read_server_text(c, "desktop name", si.name, err)) {
    if (err) return *err;
    return need_of<ServerInit>(c);
  }
  return Parsed<ServerInit>{std::move(si), c.pos()};
}

std::array<std::uint8_t, 20> encode_set_pixel_format() {
  const PixelFormat& f = kClientPixelFormat;
  return {0,
          0,
          0,
          0,
          f.bits_per_pixel,
          f.depth,
          static_cast<std::uint8_t>(f.big_endian ? 1 : 0),
          static_cast<std::uint8_t>(f.true_colour ? 1 : 0),
          static_cast<std::uint8_t>(f.red_max >> 8),
          static_cast<std::uint8_t>(f.red_max),
          static_cast<std::uint8_t>(f.green_max >> 8),
          static_cast<std::uint8_t>(f.green_max),
          static_cast<std::uint8_t>(f.blue_max >> 8),
          static_cast<std::uint8_t>(f.blue_max),
          f.red_shift,
          f.green_shift,
          f.blue_shift,
          0,
          0,
          0};
}

namespace {
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

std::array<std::uint8_t, 24> encode_set_encodings() {
  // The order tells the server what the client prefers, so ZRLE stands before Raw. The last three
  // are pseudo-encodings, which carry a cursor or a size instead of framebuffer pixels.
  const std::int32_t encodings[] = {kEncodingZrle, kEncodingRaw, kEncodingCursor, kEncodingDesktopSize,
                                    kEncodingExtendedDesktopSize};
  constexpr std::uint8_t n = std::size(encodings);
  // Type 2, a padding byte and the 16-bit count, whose high byte is 0. Five encodings make 4 + 4 *
  // 5 = 24 bytes, the size the return type fixes, so a longer or shorter list needs a change there
  // too.
  std::array<std::uint8_t, 4 + 4 * n> out{2, 0, 0, n};
  // The cast keeps the bits of negative numbers: -239 goes out as FF FF FF 11.
  for (std::size_t i = 0; i < n; ++i) put_u32(out.data() + 4 + 4 * i, static_cast<std::uint32_t>(encodings[i]));
  return out;
}

// ---------------------------------------------------------------------------------
// Client messages

std::array<std::uint8_t, 10> encode_update_request(bool incremental, std::uint16_t x, std::uint16_t y,
                                                   std::uint16_t width, std::uint16_t height) {
  std::array<std::uint8_t, 10> out{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put_u16(out.data() + 2, x);
  put_u16(out.data() + 4, y);
  put_u16(out.data() + 6, width);
  put_u16(out.data() + 8, height);
  return out;
}

std::array<std::uint8_t, 6> encode_pointer_event(std::uint8_t buttons, std::uint16_t x, std::uint16_t y) {
  std::array<std::uint8_t, 6> out{5, buttons};
  put_u16(out.data() + 2, x);
  put_u16(out.data() + 4, y);
  return out;
}

std::array<std::uint8_t, 8> encode_key_event(std::uint32_t keysym, bool down) {
  std::array<std::uint8_t, 8> out{4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
  put_u32(out.data() + 4, keysym);
  return out;
}

std::optional<RfbSessionError> encode_set_desktop_size(std::uint16_t width, std::uint16_t height,
                                                       std::span<const DesktopScreen> screens,
                                                       std::vector<std::uint8_t>& out) {
  const std::size_t n = screens.size();
  // The count goes out in one byte, so 255 is the most it can hold. On failure out is left as it
  // was.
  if (n == 0 || n > 255) {
    return RfbSessionError::protocol("invalid SetDesktopSize screen count: " + std::to_string(n));
  }
  // Zeroing the buffer also fills the padding at bytes 1 and 7. Two screens give 8 + 16 * 2 = 40
  // bytes.
  out.assign(8 + 16 * n, 0);
  out[0] = 251;
  put_u16(out.data() + 2, width);
  put_u16(out.data() + 4, height);
  out[6] = static_cast<std::uint8_t>(n);
  std::uint8_t* p = out.data() + 8;
  for (const DesktopScreen& s : screens) {
    put_u32(p, s.id);
    put_u16(p + 4, s.x);
    put_u16(p + 6, s.y);
    put_u16(p + 8, s.width);
    put_u16(p + 10, s.height);
    put_u32(p + 12, s.flags);
    p += 16;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> encode_client_cut_text(std::string_view utf8_text) {
  // Converted first because the header counts Latin-1 bytes, not UTF-8 ones: a lone é takes two
  // bytes in UTF-8 but gives length 1 and a 9-byte message.
  const std::string latin1 = utf8_to_latin1(utf8_text);
  std::vector<std::uint8_t> out(8 + latin1.size(), 0);
  out[0] = 6;
  put_u32(out.data() + 4, static_cast<std::uint32_t>(latin1.size()));
  std::copy(latin1.begin(), latin1.end(), out.begin() + 8);
  return out;
}

// ---------------------------------------------------------------------------------
// Text helpers

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (std::uint8_t b : bytes) append_utf8(out, b);
  return out;
}

std::string utf8_to_latin1(std::string_view utf8_text) {
  std::string out;
  out.reserve(utf8_text.size());
  for (char32_t cp : utf8::decode_all(utf8_text)) out.push_back(cp < 256 ? static_cast<char>(cp) : '?');
  return out;
}

// ---------------------------------------------------------------------------------
// The in-flight cap

std::uint32_t clamp_inflight_cap(std::uint32_t cap) { return std::clamp<std::uint32_t>(cap, 1, 8); }

std::uint32_t parse_rfb_max_inflight(std::string_view text) {
  std::string_view t = utf8::trim(text);
  // One leading plus is accepted: "+5" gives 5, while "+" alone and "++5" give the default.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefaultMaxInflight;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return kDefaultMaxInflight;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    // Tested after every digit, so v fits 32 bits before the next multiplication and cannot
    // overflow 64. "4294967296" gives the default 2, whereas "99" is clamped to 8 and "0" to 1.
    if (v > 0xFFFFFFFFull) return kDefaultMaxInflight;
  }
  return clamp_inflight_cap(static_cast<std::uint32_t>(v));
}

std::uint32_t read_rfb_max_inflight() {
  const auto v = env_var(kMaxInflightEnv);
  if (!v) return kDefaultMaxInflight;
  return parse_rfb_max_inflight(*v);
}

}  // namespace qm::rfb
