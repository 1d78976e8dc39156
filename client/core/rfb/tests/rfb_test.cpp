// RFB wire formats without I/O: the handshake parsers, the client messages as exact
// bytes, the server-message reader on whole and cut streams (every cut point, and the
// hostile-server cases), the update scheduler, the in-flight cap and the text helpers.

#include "client/core/rfb/rfb.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <deque>
#include <functional>

#include "client/core/rfb/rfb_reader.hpp"
#include "client/core/testing/rfb_bytes.hpp"

namespace qm::rfb {
namespace {

using namespace qm::rfb::testing;  // NOLINT

template <typename T>
std::string error_text(const ParseResult<T>& r) {
  if (const auto* e = std::get_if<RfbSessionError>(&r)) return e->display();
  if (std::holds_alternative<NeedMore>(r)) return "<need more>";
  return "<ok>";
}

// ---------------------------------------------------------------------------------
// Handshake

TEST(RfbHandshake, BannerAcceptsAny3xVersionAndQuotesTheRest) {
  for (const char* ok : {"RFB 003.003\n", "RFB 003.007\n", "RFB 003.008\n", "RFB 003.889\n"}) {
    auto r = parse_protocol_version(text(ok));
    ASSERT_TRUE(std::holds_alternative<Parsed<std::monostate>>(r)) << ok;
    EXPECT_EQ(std::get<Parsed<std::monostate>>(r).consumed, 12u);
  }
  EXPECT_EQ(error_text(parse_protocol_version(text("HTTP/1.1 200"))), "protocol: unexpected banner: HTTP/1.1 200");
  EXPECT_EQ(error_text(parse_protocol_version(text("RFB 004.000\n"))), "protocol: unexpected banner: RFB 004.000\n");
  EXPECT_EQ(error_text(parse_protocol_version(Bytes{'R', 'F', 0xFF, ' ', '0', '0', '3', '.', '0', '0', '8', '\n'})),
            "protocol: unexpected banner: RF\uFFFD 003.008\n");
}

TEST(RfbHandshake, SecurityTypesAndResult) {
  struct Case {
    Bytes bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {Bytes{2, 2, 1}, "<ok>"},
      {Bytes{1, 1}, "<ok>"},
      {Bytes{2, 2, 16}, "protocol: server doesn't offer security type None \u2014 not supported in v0.1"},
      {Bytes{0} + u32(9) + text("too many!"), "server reason: too many!"},
      {Bytes{0} + u32(0), "server reason: "},
      {Bytes{0} + u32((1u << 20) + 1), "protocol: server reason length 1048577 exceeds 1 MiB cap"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(parse_security_types(c.bytes)), c.outcome);

  EXPECT_EQ(error_text(parse_security_result(u32(0))), "<ok>");
  EXPECT_EQ(error_text(parse_security_result(u32(1) + u32(6) + text("denied"))), "server reason: denied");
  EXPECT_EQ(error_text(parse_security_result(u32(2) + u32(2) + Bytes{0xC3, 0x28})), "server reason: \uFFFD(");
  EXPECT_EQ(error_text(parse_security_result(u32(1) + u32(0x7FFFFFFF))),
            "protocol: server reason length 2147483647 exceeds 1 MiB cap");
}

Bytes server_init_bytes(std::uint16_t w, std::uint16_t h, const Bytes& name) {
  const Bytes pf{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  return u16(w) + u16(h) + pf + u32(static_cast<std::uint32_t>(name.size())) + name;
}

TEST(RfbHandshake, ServerInit) {
  auto r = parse_server_init(server_init_bytes(1920, 1080, text("Desk\xFF top")));
  ASSERT_TRUE(std::holds_alternative<Parsed<ServerInit>>(r)) << error_text(r);
  const ServerInit& si = std::get<Parsed<ServerInit>>(r).value;
  EXPECT_EQ(si.width, 1920);
  EXPECT_EQ(si.height, 1080);
  EXPECT_EQ(si.name, "Desk\uFFFD top");
  EXPECT_EQ(si.pixel_format, (PixelFormat{32, 24, false, true, 255, 255, 255, 16, 8, 0}));

  // Flag bytes other than 0 count as true.
  Bytes odd = server_init_bytes(1, 1, {});
  odd[6] = 7;
  odd[7] = 0;
  auto r2 = parse_server_init(odd);
  ASSERT_TRUE(std::holds_alternative<Parsed<ServerInit>>(r2));
  EXPECT_TRUE(std::get<Parsed<ServerInit>>(r2).value.pixel_format.big_endian);
  EXPECT_FALSE(std::get<Parsed<ServerInit>>(r2).value.pixel_format.true_colour);

  EXPECT_EQ(error_text(parse_server_init(server_init_bytes(0, 0, {}))), "<ok>");
  EXPECT_EQ(error_text(parse_server_init(server_init_bytes(16384, 16384, {}))), "<ok>");
  EXPECT_EQ(error_text(parse_server_init(server_init_bytes(16385, 10, {}))),
            "protocol: framebuffer 16385x10 exceeds 16384x16384 cap");
  Bytes long_name = server_init_bytes(8, 8, {});
  long_name.resize(20);
  long_name = long_name + u32((1u << 20) + 1);
  EXPECT_EQ(error_text(parse_server_init(long_name)), "protocol: desktop name length 1048577 exceeds 1 MiB cap");
}

// Every cut of a handshake message: short integer fields give "unexpected end of file",
// short byte blocks give "early eof".
TEST(RfbHandshake, TruncationAtEveryByteNamesTheFieldKind) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<std::variant<NeedMore, bool>(std::span<const std::uint8_t>)> parse;
    // Which cut lengths land in a byte block.
    std::function<bool(std::size_t)> in_block;
  };
  auto wrap = [](auto fn) {
    return [fn](std::span<const std::uint8_t> d) -> std::variant<NeedMore, bool> {
      auto r = fn(d);
      if (auto* n = std::get_if<NeedMore>(&r)) return *n;
      return true;
    };
  };
  const std::vector<Case> cases = {
      {"banner", text("RFB 003.008\n"), wrap(parse_protocol_version), [](std::size_t) { return true; }},
      {"security types", Bytes{3, 2, 5, 1}, wrap(parse_security_types), [](std::size_t n) { return n >= 1; }},
      {"security reason", Bytes{0} + u32(4) + text("nope"), wrap(parse_security_types),
       [](std::size_t n) { return n >= 5; }},
      {"security result", u32(1) + u32(3) + text("bad"), wrap(parse_security_result),
       [](std::size_t n) { return n >= 8; }},
      {"server init", server_init_bytes(800, 600, text("x")), wrap(parse_server_init),
       [](std::size_t n) { return (n >= 4 && n < 20) || n >= 24; }},
  };
  for (const Case& c : cases) {
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      auto r = c.parse(std::span(c.bytes).first(n));
      ASSERT_TRUE(std::holds_alternative<NeedMore>(r)) << c.name << " cut at " << n;
      const NeedMore need = std::get<NeedMore>(r);
      EXPECT_GT(need.needed, n) << c.name << " cut at " << n;
      EXPECT_EQ(eof_error(need).display(), c.in_block(n) ? "I/O: early eof" : "I/O: unexpected end of file")
          << c.name << " cut at " << n;
    }
  }
}

TEST(RfbHandshake, ClientSetupMessagesAreExact) {
  const auto pf = encode_set_pixel_format();
  EXPECT_EQ(Bytes(pf.begin(), pf.end()),
            (Bytes{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));
  const auto enc = encode_set_encodings();
  EXPECT_EQ(Bytes(enc.begin(), enc.end()),
            (Bytes{0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x11,
                   0xFF, 0xFF, 0xFF, 0x21, 0xFF, 0xFF, 0xFE, 0xCC}));
}

// ---------------------------------------------------------------------------------
// Client messages

TEST(RfbClientMessages, FixedMessagesAreExact) {
  auto as_bytes = [](const auto& a) { return Bytes(a.begin(), a.end()); };
  EXPECT_EQ(as_bytes(encode_pointer_event(1, 10, 20)), (Bytes{0x05, 0x01, 0x00, 0x0A, 0x00, 0x14}));
  EXPECT_EQ(as_bytes(encode_key_event(0xFFE1, true)), (Bytes{0x04, 0x01, 0, 0, 0x00, 0x00, 0xFF, 0xE1}));
  EXPECT_EQ(as_bytes(encode_key_event(0xFFE1, false)), (Bytes{0x04, 0x00, 0, 0, 0x00, 0x00, 0xFF, 0xE1}));
  EXPECT_EQ(as_bytes(encode_update_request(false, 0, 0, 1920, 1080)),
            (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38}));
  EXPECT_EQ(as_bytes(encode_update_request(true, 0, 0, 1, 1)), (Bytes{3, 1, 0, 0, 0, 0, 0, 1, 0, 1}));
}

TEST(RfbClientMessages, SetDesktopSize) {
  Bytes out;
  const DesktopScreen one{0, 0, 0, 2560, 1440, 0};
  ASSERT_FALSE(encode_set_desktop_size(2560, 1440, std::span(&one, 1), out));
  EXPECT_EQ(out, (Bytes{0xFB, 0x00, 0x0A, 0x00, 0x05, 0xA0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x00, 0x05, 0xA0,
                        0, 0, 0, 0}));

  // The header keeps the caller's size, not one computed from the screens.
  const std::vector<DesktopScreen> two{{0, 0, 0, 1600, 900, 0}, {1, 1600, 0, 1600, 900, 0x01020304}};
  ASSERT_FALSE(encode_set_desktop_size(3000, 1000, two, out));
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0xFB, 0, 0x0B, 0xB8, 0x03, 0xE8, 2, 0}));
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()),
            (Bytes{0, 0, 0, 1, 0x06, 0x40, 0, 0, 0x06, 0x40, 0x03, 0x84, 1, 2, 3, 4}));

  for (std::size_t n : {std::size_t{0}, std::size_t{256}}) {
    const std::vector<DesktopScreen> screens(n);
    auto err = encode_set_desktop_size(10, 10, screens, out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->display(), "protocol: invalid SetDesktopSize screen count: " + std::to_string(n));
  }
}

TEST(RfbClientMessages, CutTextIsLatin1WithQuestionMarks) {
  EXPECT_EQ(encode_client_cut_text("a\u00E9\u20AC"), (Bytes{6, 0, 0, 0, 0, 0, 0, 3, 0x61, 0xE9, 0x3F}));
  EXPECT_EQ(encode_client_cut_text(""), (Bytes{6, 0, 0, 0, 0, 0, 0, 0}));
  // A character outside the BMP is one character, one question mark.
  EXPECT_EQ(encode_client_cut_text("\U0001F600x"), (Bytes{6, 0, 0, 0, 0, 0, 0, 2, '?', 'x'}));
}

// ---------------------------------------------------------------------------------
// Text helpers and the cap

TEST(RfbText, Utf8LossyReplacesEachInvalidSequence) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {text("plain"), "plain"},
      {text("caf\xC3\xA9"), "caf\u00E9"},
      {Bytes{0xFF}, "\uFFFD"},
      {Bytes{0xC3}, "\uFFFD"},
      {Bytes{0xE2, 0x82}, "\uFFFD"},           // truncated three-byte sequence: one replacement
      {Bytes{0xE2, 0x82, 'x'}, "\uFFFDx"},
      {Bytes{0xC0, 0xAF}, "\uFFFD\uFFFD"},     // overlong: each byte
      {Bytes{0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {Bytes{0xF0, 0x9F, 0x98, 0x80}, "\U0001F600"},
      {Bytes{0xF4, 0x90, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  EXPECT_EQ(latin1_to_utf8(Bytes{0x63, 0x61, 0x66, 0xE9}), "caf\u00E9");
  EXPECT_EQ(latin1_to_utf8(Bytes{0x00, 0x7F, 0x80, 0xFF}), std::string("\0\x7F", 2) + "\u0080\u00FF");
}

TEST(RfbInflightCap, ParsesLikeTheEnvironmentContract) {
  struct Case {
    std::string text;
    std::uint32_t cap;
  };
  const std::vector<Case> cases = {
      {"", 2},           {"  ", 2},         {" 4 ", 4},         {"\t4\n", 4},     {"\u00A04\u3000", 4},
      {"+4", 4},         {"++4", 2},        {"+", 2},           {"-", 2},         {"-1", 2},
      {"-0", 2},         {"0", 1},          {"1", 1},           {"7", 7},         {"8", 8},
      {"100", 8},        {"4294967295", 8}, {"4294967296", 2},  {"99999999999999999999", 2},
      {"abc", 2},        {"4x", 2},         {"4 4", 2},         {"0x4", 2},       {"00003", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfb_max_inflight(c.text), c.cap) << '"' << c.text << '"';
  EXPECT_EQ(clamp_inflight_cap(0), 1u);
  EXPECT_EQ(clamp_inflight_cap(9), 8u);
}

// ---------------------------------------------------------------------------------
// Server-message reader

// Runs a reader over a stream fed in pieces of `piece` bytes and collects its events,
// the way the session task does: drop what was consumed, wait for what it needs.
struct Collected {
  std::vector<ServerEvent> events;
  std::optional<RfbSessionError> error;  // the error, or the end-of-stream error
};

Collected run_reader(ServerMessageReader& reader, const Bytes& stream, std::size_t piece) {
  Collected out;
  Bytes buf;
  std::size_t fed = 0;
  for (;;) {
    ReadStep step = reader.step(buf);
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step.consumed));
    if (auto* ev = std::get_if<ServerEvent>(&step.outcome)) {
      out.events.push_back(std::move(*ev));
      continue;
    }
    if (auto* err = std::get_if<RfbSessionError>(&step.outcome)) {
      out.error = *err;
      return out;
    }
    const NeedMore need = std::get<NeedMore>(step.outcome);
    EXPECT_GT(need.needed, buf.size());
    if (fed == stream.size()) {
      out.error = eof_error(need);
      return out;
    }
    const std::size_t n = std::min(piece, stream.size() - fed);
    buf.insert(buf.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
               stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
  }
}

Collected run_reader(const Bytes& stream, std::uint16_t w = 64, std::uint16_t h = 64, std::size_t piece = 1 << 30) {
  ServerMessageReader reader(w, h);
  return run_reader(reader, stream, piece);
}

// " reply 1/3 720x400 1": why, the outcome, the size and the screens of an
// ExtendedDesktopSize rectangle.
std::string reply_text(const std::optional<DesktopSizeReply>& r) {
  if (!r) return "";
  return " reply " + std::to_string(r->reason) + "/" + std::to_string(r->status) + " " + std::to_string(r->width) +
         "x" + std::to_string(r->height) + " " + std::to_string(r->screens);
}

std::string describe(const ServerEvent& ev) {
  struct V {
    std::string operator()(const FramebufferUpdateEvent& u) const {
      std::string s = u.whole ? "update whole" : "update";
      if (u.resize) s += " resize " + std::to_string(u.resize->width) + "x" + std::to_string(u.resize->height);
      s += reply_text(u.size_reply);
      for (const DecodedRect& r : u.rects) {
        s += " [" + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height) + "]";
      }
      return s;
    }
    std::string operator()(const DesktopSizeEvent& d) const {
      return "desktop size " + std::to_string(d.size.width) + "x" + std::to_string(d.size.height) +
             reply_text(d.size_reply);
    }
    std::string operator()(const CutTextEvent& c) const { return "cut text " + latin1_to_utf8(c.bytes); }
    std::string operator()(const BellEvent&) const { return "bell"; }
  };
  return std::visit(V{}, ev);
}

std::vector<std::string> describe_all(const Collected& c) {
  std::vector<std::string> out;
  for (const auto& ev : c.events) out.push_back(describe(ev));
  if (c.error) out.push_back("error " + c.error->display());
  return out;
}

TEST(RfbReader, MessagesBecomeEvents) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> expected;  // events, then the end
  };
  SyncDeflater z;
  const Bytes zrle_payload = z.chunk(Bytes{1, 0x10, 0x20, 0x30});
  SyncDeflater z_half;  // each case's reader starts its own inflater
  const Bytes half_payload = z_half.chunk(Bytes{1, 0x10, 0x20, 0x30});
  const std::string eof = "error I/O: unexpected end of file";
  const std::vector<Case> cases = {
      {"bell", u8(2), {"bell", eof}},
      {"cut text from latin-1", cut_text_msg(Bytes{0x63, 0x61, 0x66, 0xE9}), {"cut text caf\u00E9", eof}},
      {"empty update", update_header(0), {"update", eof}},
      {"raw and zrle", update_header(2) + raw_rect(1, 2, 3, 4, 9, 9, 9) + zrle_rect(0, 0, 8, 8, zrle_payload),
       {"update [1,2 3x4] [0,0 8x8]", eof}},
      {"cursor 32x32 takes 4224 bytes and draws nothing",
       update_header(2) + rect_header(0, 0, 32, 32, -239) + repeat(0xAB, 4224) + raw_rect(0, 0, 1, 1, 1, 2, 3),
       {"update [0,0 1x1]", eof}},
      {"empty cursor takes no bytes", update_header(1) + rect_header(5, 5, 0, 0, -239) + u8(2),
       {"update", "bell", eof}},
      // A full picture: pixel rectangles as large as the framebuffer, in one or in parts.
      {"one rectangle over the whole framebuffer", update_header(1) + raw_rect(0, 0, 64, 64, 1, 2, 3),
       {"update whole [0,0 64x64]", eof}},
      {"two halves and a cursor",
       update_header(3) + zrle_rect(0, 0, 64, 32, half_payload) +
           rect_header(0, 0, 0, 0, -239) + raw_rect(0, 32, 64, 32, 4, 5, 6),
       {"update whole [0,0 64x32] [0,32 64x32]", eof}},
      {"all but one row", update_header(1) + raw_rect(0, 0, 64, 63, 1, 2, 3), {"update [0,0 64x63]", eof}},
      {"desktop size alone", update_header(1) + rect_header(0, 0, 1920, 1080, -223), {"desktop size 1920x1080", eof}},
      {"last desktop size wins", update_header(2) + rect_header(0, 0, 100, 100, -223) + rect_header(0, 0, 200, 50, -223),
       {"desktop size 200x50", eof}},
      {"desktop size then pixels of the new size",
       update_header(2) + rect_header(0, 0, 100, 80, -223) + raw_rect(90, 70, 10, 10, 1, 1, 1),
       {"update resize 100x80 [90,70 10x10]", eof}},
      {"unsupported encoding", update_header(1) + rect_header(0, 0, 1, 1, 5), {"error unsupported encoding: 5"}},
      {"colour map entries are refused", u8(1) + repeat(0, 5), {"error protocol: unknown server message type 1"}},
      {"unknown type", u8(200), {"error protocol: unknown server message type 200"}},
      {"rect past the right edge", update_header(1) + raw_rect(60, 0, 5, 1, 0, 0, 0),
       {"error protocol: rectangle 5x1 at 60,0 outside the 64x64 framebuffer"}},
      {"zrle rect past the bottom", update_header(1) + zrle_rect(0, 60, 8, 8, zrle_payload),
       {"error protocol: rectangle 8x8 at 0,60 outside the 64x64 framebuffer"}},
      {"rect of the old size after a shrink",
       update_header(2) + rect_header(0, 0, 10, 10, -223) + raw_rect(0, 0, 11, 1, 0, 0, 0),
       {"error protocol: rectangle 11x1 at 0,0 outside the 10x10 framebuffer"}},
      {"desktop size too large", update_header(1) + rect_header(0, 0, 16385, 100, -223),
       {"error protocol: framebuffer 16385x100 exceeds 16384x16384 cap"}},
      {"extended size done", update_header(1) + extended_size(1, 0, 1600, 1000, 1),
       {"desktop size 1600x1000 reply 1/0 1600x1000 1", eof}},
      {"extended size refused: pixels still of the old size",
       update_header(2) + extended_size(1, 3, 720, 400, 1) + raw_rect(60, 60, 4, 4, 1, 1, 1),
       {"update reply 1/3 720x400 1 [60,60 4x4]", eof}},
      {"extended size of the size in force is no resize", update_header(1) + extended_size(0, 0, 64, 64, 1),
       {"update reply 0/0 64x64 1", eof}},
      {"extended size refused alone is an empty update", update_header(1) + extended_size(1, 1, 64, 64, 1),
       {"update reply 1/1 64x64 1", eof}},
      {"extended size from the server, then pixels of the new size",
       update_header(2) + extended_size(0, 0, 200, 100, 2) + raw_rect(190, 90, 10, 10, 1, 1, 1),
       {"update resize 200x100 reply 0/0 200x100 2 [190,90 10x10]", eof}},
      // The layout is checked: a desktop in force has a screen, and each screen lies on it.
      {"extended size in force with no screens", update_header(1) + extended_size(2, 0, 100, 50, 0),
       {"error protocol: ExtendedDesktopSize 100x50 has no screen"}},
      {"extended size refused with no screens", update_header(1) + extended_size(1, 3, 64, 64, 0),
       {"update reply 1/3 64x64 0", eof}},
      {"extended size with a screen past its right edge",
       update_header(1) + rect_header(0, 0, 100, 50, -308) + u8(2) + Bytes{0, 0, 0} + u32(0) + u16(0) + u16(0) +
           u16(60) + u16(50) + u32(0) + u32(1) + u16(60) + u16(0) + u16(41) + u16(50) + u32(0),
       {"error protocol: ExtendedDesktopSize screen 41x50 at 60,0 outside the 100x50 desktop"}},
      {"extended size refused, with a screen below the desktop",
       update_header(1) + rect_header(1, 3, 64, 64, -308) + u8(1) + Bytes{0, 0, 0} + u32(0) + u16(0) + u16(1) +
           u16(64) + u16(64) + u32(0),
       {"error protocol: ExtendedDesktopSize screen 64x64 at 0,1 outside the 64x64 desktop"}},
      {"extended size with 255 screens takes them all", update_header(1) + extended_size(1, 0, 80, 80, 255) + u8(2),
       {"desktop size 80x80 reply 1/0 80x80 255", "bell", eof}},
      {"extended size refused after one done: the last reply, the done size",
       update_header(2) + extended_size(1, 0, 100, 100, 1) + extended_size(1, 3, 100, 100, 1),
       {"desktop size 100x100 reply 1/3 100x100 1", eof}},
      {"extended size too large, even refused", update_header(1) + extended_size(1, 3, 16385, 10, 1),
       {"error protocol: framebuffer 16385x10 exceeds 16384x16384 cap"}},
      {"end inside the screens",
       [] {
         Bytes b = update_header(1) + extended_size(1, 0, 10, 10, 2);
         b.resize(b.size() - 17);  // the second screen and the first one's last byte
         return b;
       }(),
       {"error I/O: early eof"}},
      {"cursor too large", update_header(1) + rect_header(0, 0, 257, 1, -239),
       {"error protocol: cursor 257x1 exceeds 256x256 cap"}},
      {"zrle payload too large", update_header(1) + rect_header(0, 0, 1, 1, 16) + u32((64u << 20) + 1),
       {"error protocol: zrle payload length 67108865 exceeds 64 MiB cap"}},
      {"cut text too large", u8(3) + Bytes{0, 0, 0} + u32((16u << 20) + 1),
       {"error protocol: ServerCutText length 16777217 exceeds 16 MiB cap"}},
      {"the same area over and over",
       [] {
         Bytes b = update_header(3);
         for (int i = 0; i < 3; ++i) b = b + rect_header(0, 0, 64, 64, 0) + repeat(0, 64 * 64 * 4);
         return b;
       }(),
       {"error protocol: update pixel area 12288 exceeds twice the 64x64 framebuffer"}},
      {"zrle failure ends the stream", update_header(1) + zrle_rect(0, 0, 1, 1, stored_zlib(Bytes{17}, true)),
       {"error protocol: zrle: reserved subencoding 17"}},
      {"end inside pixel data", update_header(1) + rect_header(0, 0, 2, 2, 0) + repeat(0, 5),
       {"error I/O: early eof"}},
      {"end inside cut text", u8(3) + Bytes{0, 0, 0} + u32(10) + text("abc"), {"error I/O: early eof"}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(describe_all(run_reader(c.stream, 64, 64, piece)), c.expected) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(RfbReader, CutTextOfExactly16MiBIsAccepted) {
  const Bytes stream = cut_text_msg(Bytes(16u << 20, 'x'));
  auto got = run_reader(stream);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(std::get<CutTextEvent>(got.events[0]).bytes.size(), 16u << 20);
}

TEST(RfbReader, RawPixelsArriveOpaque) {
  Bytes stream = update_header(1) + rect_header(3, 4, 2, 1, 0) + Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  auto got = run_reader(stream, 10, 10, 3);
  ASSERT_EQ(got.events.size(), 1u);
  const auto& u = std::get<FramebufferUpdateEvent>(got.events[0]);
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(Bytes(u.rects[0].pixels.begin(), u.rects[0].pixels.end()), (Bytes{1, 2, 3, 255, 5, 6, 7, 255}));
}

// A stream cut at every byte ends with the error for the field it was cut in, and gives
// exactly the events of the messages that were complete.
TEST(RfbReader, TruncationAtEveryByte) {
  SyncDeflater z;
  const Bytes zrle_payload = z.chunk(Bytes{1, 0x10, 0x20, 0x30});
  struct Piece {
    Bytes bytes;
    std::string event;
    // Cut offsets (within this message) that fall in a byte block.
    std::function<bool(std::size_t)> in_block;
  };
  const std::vector<Piece> pieces = {
      {u8(2), "bell", [](std::size_t) { return false; }},
      {update_header(2) + raw_rect(0, 0, 2, 1, 1, 2, 3) + rect_header(0, 0, 2, 2, -239) + repeat(7, 2 * (1 + 8)),
       "update [0,0 2x1]", [](std::size_t n) { return (n >= 16 && n < 24) || n >= 36; }},
      {cut_text_msg(text("hi")), "cut text hi", [](std::size_t n) { return (n >= 1 && n < 4) || n >= 8; }},
      {update_header(1) + zrle_rect(0, 0, 1, 1, zrle_payload), "update [0,0 1x1]",
       [](std::size_t n) { return n >= 20; }},
      // The screen count is an integer; the padding after it and the screens are blocks.
      {update_header(1) + extended_size(1, 0, 32, 16, 1), "desktop size 32x16 reply 1/0 32x16 1",
       [](std::size_t n) { return n >= 17; }},
  };
  Bytes stream;
  std::vector<std::size_t> starts;
  for (const Piece& p : pieces) {
    starts.push_back(stream.size());
    stream = stream + p.bytes;
  }
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<std::string> expected;
    std::size_t i = 0;
    while (i < pieces.size() && starts[i] + pieces[i].bytes.size() <= cut) expected.push_back(pieces[i++].event);
    const std::size_t off = cut - starts[i];
    expected.push_back(off > 0 && pieces[i].in_block(off) ? "error I/O: early eof"
                                                          : "error I/O: unexpected end of file");
    ASSERT_EQ(describe_all(run_reader(prefix)), expected) << "cut at " << cut;
  }
}

TEST(RfbReader, RecycledBuffersAreReused) {
  ServerMessageReader reader(16, 16);
  Bytes one = update_header(1) + raw_rect(0, 0, 16, 16, 1, 2, 3);
  ReadStep s1 = reader.step(one);
  auto& u1 = std::get<FramebufferUpdateEvent>(std::get<ServerEvent>(s1.outcome));
  const std::uint8_t* first = u1.rects[0].pixels.data();
  reader.recycle(std::move(u1.rects));
  ReadStep s2 = reader.step(update_header(1) + raw_rect(0, 0, 8, 8, 4, 5, 6));
  auto& u2 = std::get<FramebufferUpdateEvent>(std::get<ServerEvent>(s2.outcome));
  EXPECT_EQ(u2.rects[0].pixels.data(), first);
  EXPECT_EQ(u2.rects[0].pixels[0], 4) << "blue of the second update, first in the framebuffer's order";
}

// The tiles of a 100 x 70 ZRLE rectangle (64x64, 36x64, 64x6, 36x6): solid, plain RLE,
// palette RLE whose third tile ends with `third_tail`, raw.
Bytes four_tiles(const Bytes& third_tail) {
  Bytes t = Bytes{1, 0x11, 0x22, 0x33};
  t += Bytes{128, 0x44, 0x55, 0x66, 255, 255, 255, 255, 255, 255, 255, 255, 255, 8};  // one run of 2304
  t += Bytes{130, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x80, 99, 0x01} + third_tail;
  t.push_back(0);
  for (int i = 0; i < 36 * 6; ++i) t += Bytes{static_cast<std::uint8_t>(i), 0x70, static_cast<std::uint8_t>(3 * i)};
  return t;
}

// Runs `stream` through a reader that draws in place into a framebuffer (whose dirty list
// is emptied first), returning the framebuffer and the reader's end.
std::pair<Framebuffer, std::optional<RfbSessionError>> draw_in_place(const Bytes& stream, std::uint16_t w,
                                                                     std::uint16_t h, std::size_t piece) {
  GuardedFramebuffer g(w, h);
  g.fb.dirty.clear();
  ServerMessageReader reader(w, h);
  reader.draw_into(g);
  Collected c = run_reader(reader, stream, piece);
  for (const auto& ev : c.events) {
    if (const auto* u = std::get_if<FramebufferUpdateEvent>(&ev)) EXPECT_TRUE(u->rects.empty());
  }
  return {std::move(g.fb), std::move(c.error)};
}

// Drawing in place gives the same framebuffer as decoding each rectangle on its own and
// blitting it, fed whole or a few bytes at a time.
TEST(RfbReader, DrawingInPlaceMatchesDecodeThenBlit) {
  SyncDeflater z;
  const Bytes stream = update_header(3) + raw_rect(1, 2, 3, 4, 9, 8, 7) +
                       zrle_rect(20, 10, 100, 70, z.chunk(four_tiles(Bytes{0x80, 255, 27}))) +
                       rect_header(0, 75, 2, 1, 0) + Bytes{1, 2, 3, 4, 5, 6, 7, 8} + update_header(0);

  Framebuffer expected(128, 96);
  expected.dirty.clear();
  Collected decoded = run_reader(stream, 128, 96, 1 << 30);
  for (const auto& ev : decoded.events) {
    for (const DecodedRect& r : std::get<FramebufferUpdateEvent>(ev).rects) ASSERT_TRUE(blit_rect(expected, r));
  }
  for (std::size_t piece : {std::size_t{1} << 30, std::size_t{7}}) {
    auto [fb, end] = draw_in_place(stream, 128, 96, piece);
    EXPECT_EQ(end->display(), "I/O: unexpected end of file");
    EXPECT_TRUE(std::ranges::equal(fb.pixels(), expected.pixels())) << "piece " << piece;
    EXPECT_EQ(fb.dirty, expected.dirty);
  }

  // A size change is applied when it is read: what follows it lands in the new size.
  const Bytes resize = update_header(2) + rect_header(0, 0, 300, 200, -223) + raw_rect(290, 190, 10, 10, 1, 2, 3);
  auto [fb, end] = draw_in_place(resize, 16, 16, 5);
  ASSERT_EQ(fb.width, 300u);
  EXPECT_EQ(fb.pixels()[(199 * 300 + 299) * 4 + 2], 3);
}

// A ZRLE rectangle that fails keeps its error text, leaves the tiles before the failing
// one drawn and correct, and the failing tile untouched although it had begun painting;
// the failed rectangle is not recorded as dirty.
TEST(RfbReader, FailingZrleRectangleLeavesNoHalfDecodedTile) {
  SyncDeflater z;
  // Third tile: 101 pixels painted, then a run of 456 where 283 remain.
  const Bytes stream = update_header(1) + zrle_rect(20, 10, 100, 70, z.chunk(four_tiles(Bytes{0x80, 255, 200})));
  auto [fb, end] = draw_in_place(stream, 128, 96, 1 << 30);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->display(), "protocol: zrle palette-rle run 456 overruns tile");
  const auto px = [&](unsigned x, unsigned y) {
    const std::size_t i = (std::size_t{y} * fb.width + x) * 4;
    const auto p = fb.pixels();
    return std::array<std::uint8_t, 4>{p[i], p[i + 1], p[i + 2], p[i + 3]};
  };
  EXPECT_EQ(px(20, 10), (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0xFF}));    // solid tile
  EXPECT_EQ(px(119, 73), (std::array<std::uint8_t, 4>{0x44, 0x55, 0x66, 0xFF}));   // plain RLE tile
  for (unsigned x = 20; x < 84; ++x) EXPECT_EQ(px(x, 74), (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << x;
  EXPECT_TRUE(fb.dirty.empty());
}

// ---------------------------------------------------------------------------------
// Scheduler

TEST(RfbScheduler, KeepsAtMostCapRequestsOutstanding) {
  const UpdateRequest full{false, 800, 600}, inc{true, 800, 600};
  {
    UpdateScheduler s(2, 800, 600);
    EXPECT_EQ(s.initial_fill(), (std::vector<UpdateRequest>{full, inc}));
    EXPECT_EQ(s.after_update(), (std::vector<UpdateRequest>{inc}));
    EXPECT_EQ(s.after_update(), (std::vector<UpdateRequest>{inc}));
    EXPECT_EQ(s.in_flight(), 2u);
  }
  {
    UpdateScheduler s(1, 800, 600);
    EXPECT_EQ(s.initial_fill(), (std::vector<UpdateRequest>{full}));
    EXPECT_EQ(s.after_update(), (std::vector<UpdateRequest>{inc}));
    EXPECT_EQ(s.in_flight(), 1u);
  }
  {
    UpdateScheduler s(8, 800, 600);
    auto fill = s.initial_fill();
    ASSERT_EQ(fill.size(), 8u);
    EXPECT_EQ(fill[0], full);
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(fill[i], inc);
    EXPECT_EQ(s.after_update(), (std::vector<UpdateRequest>{inc}));
  }
  {
    // A resize asks for one full update of the new size, then tops up.
    UpdateScheduler s(2, 800, 600);
    (void)s.initial_fill();
    EXPECT_EQ(s.after_resize(1920, 1080),
              (std::vector<UpdateRequest>{{false, 1920, 1080}}));
    EXPECT_EQ(s.after_update(), (std::vector<UpdateRequest>{{true, 1920, 1080}}));
  }
  {
    // Answers to refreshes the writer sent push the count below zero no further.
    UpdateScheduler s(1, 10, 10);
    (void)s.initial_fill();
    (void)s.after_update();
    EXPECT_EQ(s.in_flight(), 1u);
    UpdateScheduler t(3, 10, 10);
    EXPECT_EQ(t.after_update().size(), 3u);
  }
  EXPECT_EQ(encode_update_requests({full, inc}),
            (Bytes{3, 0, 0, 0, 0, 0, 3, 0x20, 2, 0x58, 3, 1, 0, 0, 0, 0, 3, 0x20, 2, 0x58}));
}


// The scheduler against a server model that holds the requests it was sent and answers
// them: one at a time in order (`merging` false), or all it holds with one update, as most
// servers do. An answer is a full picture when a full request is among those it answers.
// The script: 'n' the writer sends a full refresh, 'a' the server sends an update.
struct ServerModel {
  bool merging = false;
  // Answers a full request with its layout alone first, and owes the picture to the
  // next request (Xvnc and QEMU, to a client that takes ExtendedDesktopSize).
  bool layout_first = false;
  std::deque<bool> held;  // true: a full request
  std::size_t most_held = 0;
  bool owes_picture = false;
  bool last_was_layout = false;

  void take(const std::vector<UpdateRequest>& requests) {
    for (const UpdateRequest& r : requests) held.push_back(!r.incremental);
    most_held = std::max(most_held, held.size());
  }
  // Whether the update is a full picture.
  bool answer() {
    bool whole = false;
    do {
      whole = whole || held.front();
      held.pop_front();
    } while (merging && !held.empty());
    last_was_layout = layout_first && whole && !owes_picture;
    if (last_was_layout) {
      owes_picture = true;
      return false;
    }
    whole = whole || owes_picture;
    owes_picture = false;
    return whole;
  }
};

TEST(RfbScheduler, AnsweredRefreshesLeaveTheRequestsOutstandingWhereTheyWere) {
  struct Case {
    const char* name;
    std::uint32_t cap;
    bool merging;
    std::string script;
    bool layout_first = false;
  };
  // Six refreshes each time, one outstanding at a time, as the nudges send them.
  const std::vector<Case> cases = {
      {"in order, changing desktop", 2, false, "aaan" "aaan" "aaaan" "aaan" "aaaaan" "aaan" "aaa"},
      {"in order, cap 1", 1, false, "an" "aan" "aan" "aaan" "aan" "aan" "aa"},
      {"in order, cap 4", 4, false, "aan" "aaaaan" "aaaaan" "aaaaaan" "aaaaan" "aaaaan" "aaaaa"},
      {"merging, changing desktop", 2, true, "aaan" "aan" "an" "aaan" "an" "aan" "aaaa"},
      {"merging, still desktop: only refreshes are answered", 2, true, "an" "an" "an" "an" "an" "an" "a"},
      {"merging, cap 1", 1, true, "an" "an" "aan" "an" "an" "an" "a"},
      {"merging, layout first", 2, true, "aaan" "aan" "aan" "aaan" "aan" "aan" "aaaa", true},
      {"merging, layout first, still desktop", 2, true, "aan" "aan" "aan" "aan" "aan" "aan" "aa", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScheduler s(c.cap, 640, 480);
    ServerModel server{c.merging, c.layout_first};
    server.take(s.initial_fill());
    for (const char step : c.script) {
      if (step == 'n') {
        server.held.push_back(true);
        s.refreshes_sent(1);
        continue;
      }
      // A server that holds nothing sends nothing: the session would stall here.
      ASSERT_FALSE(server.held.empty());
      const bool whole = server.answer();
      server.take(server.last_was_layout ? s.after_layout() : s.after_update(whole));
    }
    EXPECT_FALSE(server.held.empty());
    EXPECT_LE(s.in_flight(), c.cap);
    if (!c.merging) {
      // Besides the refreshes themselves, never more than the cap on the way, and once
      // they are answered, the cap again.
      EXPECT_LE(server.most_held, c.cap + 1);
      EXPECT_EQ(server.held.size(), c.cap);
    }
  }
}

}  // namespace
}  // namespace qm::rfb
