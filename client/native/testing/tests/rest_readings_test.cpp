// The readings the window tests at rest make their findings from: a wrong reading would
// let a spinning window pass (no frames counted, no PointerEvent found).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/testing/rfb_bytes.hpp"
#include "client/native/testing/frames_at_rest.hpp"
#include "client/native/testing/rfb_client_messages.hpp"

namespace qm::native::test {
namespace {

using namespace rfb::testing;

// What a client sends: its handshake, then one of each message it or TigerVNC's viewer
// may send, with two PointerEvents and two KeyEvents among them, and a full update
// request.
Bytes client_stream() {
  Bytes b = text("RFB 003.008\n") + u8(1) + u8(1);
  b += u8(0) + repeat(0, 3) + repeat(7, 16);                       // SetPixelFormat
  b += u8(2) + u8(0) + u16(3) + s32(16) + s32(0) + s32(-239);      // SetEncodings
  b += u8(3) + u8(1) + u16(0) + u16(0) + u16(1280) + u16(1024);    // FramebufferUpdateRequest
  b += u8(3) + u8(0) + u16(0) + u16(0) + u16(1024) + u16(768);     // the same, for a full update
  b += u8(5) + u8(0) + u16(960) + u16(540);                        // PointerEvent
  b += u8(4) + u8(1) + u16(0) + u32(0xFFE3);                       // KeyEvent
  b += u8(6) + repeat(0, 3) + u32(5) + text("hello");              // ClientCutText
  b += u8(251) + u8(0) + u16(1280) + u16(1024) + u8(1) + u8(0) + u32(0) + u16(0) + u16(0) + u16(1280) +
       u16(1024) + u32(0);                                          // SetDesktopSize, one screen
  b += u8(5) + u8(1) + u16(961) + u16(540);                        // PointerEvent
  b += u8(4) + u8(0) + u16(0) + u32(0x0100043F);                   // KeyEvent
  b += u8(150) + u8(1) + u16(0) + u16(0) + u16(1280) + u16(1024);  // EnableContinuousUpdates
  b += u8(248) + repeat(0, 3) + u32(3) + u8(2) + text("ab");       // ClientFence
  b += u8(6) + repeat(0, 3) + s32(-4) + u32(0x01000000);           // ClientCutText, extended clipboard
  return b;
}

TEST(RfbClientMessages, PointerAndKeyEventsAreReadWhereverTheLinkCutThePayloads) {
  const Bytes all = client_stream();
  const std::vector<RfbPointerEvent> want = {{0, 960, 540}, {1, 961, 540}};
  const std::vector<RfbKeyEvent> want_keys = {{true, 0xFFE3}, {false, 0x0100043F}};
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    RfbClientMessages m;
    EXPECT_TRUE(m.feed(std::span(all).first(cut)));
    EXPECT_TRUE(m.feed(std::span(all).subspan(cut)));
    EXPECT_EQ(m.pointers(), want) << "cut at " << cut;
    EXPECT_EQ(m.keys(), want_keys) << "cut at " << cut;
    EXPECT_EQ(m.desktop_sizes(), (std::vector<RfbSize>{{1280, 1024}})) << "cut at " << cut;
    EXPECT_EQ(m.full_requests(), (std::vector<RfbSize>{{1024, 768}})) << "cut at " << cut;
    EXPECT_EQ(m.incremental_requests(), 1u) << "cut at " << cut;
    EXPECT_EQ(m.messages(), 13u);
  }
  RfbClientMessages bytewise;
  for (std::uint8_t byte : all) bytewise.feed(std::span(&byte, 1));
  EXPECT_EQ(bytewise.pointers(), want);
  EXPECT_EQ(bytewise.keys(), want_keys);
  // A message this client never sends ends the reading, so a wrong stream cannot pass for
  // one without PointerEvents.
  RfbClientMessages wrong;
  EXPECT_FALSE(wrong.feed(text("RFB 003.008\n") + u8(1) + u8(1) + u8(9) + all));
  EXPECT_TRUE(wrong.pointers().empty());
}

TEST(FrameCountLines, OnlyWholeFrameLinesFromTheOffsetOn) {
  const std::string older = "2026-12-18T10:28:09.000001Z DEBUG quillmarsh::frame: frames built total=5 input=1 woken=2 deadline=2\n";
  const std::string log = older +
                          "2026-12-18T10:28:10.500000Z INFO quillmarsh: frames built total=99 input=0 woken=0 deadline=0\n"
                          "2026-12-18T10:28:11.250000Z DEBUG quillmarsh::frame: frames built total=40 input=3 woken=4 deadline=33\n"
                          "2026-12-18T10:28:12.000000Z DEBUG quillmarsh::frame: frames built total=41 inp";
  const auto lines = frame_count_lines(log, older.size());
  ASSERT_EQ(lines.size(), 1u) << "another target's line, and a line still being written, are no lines";
  EXPECT_EQ(lines[0].total, 40u);
  EXPECT_EQ(lines[0].input, 3u);
  EXPECT_EQ(lines[0].woken, 4u);
  EXPECT_EQ(lines[0].deadline, 33u);
  const auto both = frame_count_lines(log);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].at_us - both[0].at_us, 2'249'999);
  // A line begun before the offset was written before it.
  EXPECT_EQ(frame_count_lines(log, 10).size(), 1u);
}

}  // namespace
}  // namespace qm::native::test
