/*
 * Tests media frames at two depths. read_payload stops after the JSON has been read, which shows
 * defaults and optional members; outcome and decode_to go on through the decoder, which compares
 * lengths, decodes Base64 and refuses empty or oversized frames. Bytes can arrive as a number
 * array in "payload" or as text in "payload_b64", and both forms must agree with the declared
 * payload_len. The tables fix which fault wins when several apply, so the order of the decoder's
 * checks is part of what is tested.
 */
#include <gtest/gtest.h>

#include "relay_test_util.hpp"
#include "client/core/base/base64.hpp"

namespace qm::relay {
namespace {

using testing::decode_to;
using testing::kBad;
using testing::outcome;
using testing::read_payload;

// Supplies the members that are the same in most cases and leaves the payload members to the
// caller. The argument must not be empty, because a comma already stands before it, and naming a
// fixed member again makes a duplicate.
std::string capture(std::string_view members) {
  return R"({"type":"capture_frame","frame_id":7,"codec":"png","width":2,"height":2,)" + std::string(members) + "}";
}
// The fixed part already holds channels, which one case below relies on to provoke the duplicate
// fault.
std::string audio(std::string_view members) {
  return R"({"type":"audio_frame","seq":1,"codec":"opus","sample_rate":48000,"channels":2,"samples_per_channel":960,)" +
         std::string(members) + "}";
}
// The origin is empty on purpose: it has to be present, but the decoder accepts it without
// content.
std::string webcam(std::string_view members) {
  return R"({"type":"webcam_frame","frame_id":1,"codec":"jpeg","width":2,"height":2,"origin":"",)" +
         std::string(members) + "}";
}

TEST(FramePayloads, ReadDefaultsAndTypes) {
  // Of the payload members only payload_len is given, so the expectations below show what absence
  // leaves behind: empty bytes, unset optionals and a seq of 0.
  auto f = read_payload<payload::CaptureFrame>(capture(R"("payload_len":0)"));
  EXPECT_TRUE(f.payload.empty());
  EXPECT_FALSE(f.payload_b64);
  EXPECT_FALSE(f.dirty_x);
  EXPECT_FALSE(f.enc);
  EXPECT_EQ(f.seq, 0u);
  // Null counts as absent for dirty_x and payload_b64, which are optional. seq merely has a
  // default, so the table below refuses null for it.
  EXPECT_EQ(read_payload<payload::CaptureFrame>(capture(R"("payload_len":0,"seq":5,"dirty_x":null,"payload_b64":null)")).seq, 5u);
  EXPECT_EQ(read_payload<payload::CaptureFrame>(capture(R"("payload_len":2,"payload":[0,255])")).payload, (Bytes{0, 255}));

  // These faults arise while reading, before any length is compared. "Width" is an unknown member
  // and gets skipped, which leaves width missing. The "payload" member takes numbers from 0 to 255
  // only; Base64 text there is a type fault. Of the 13 capture members the first five are
  // required, so an array of 5 reads and one of 4 does not.
  const std::pair<std::string, std::string> cases[] = {
      {capture(R"("payload_len":0,"seq":null)"), kBad + "invalid type: null, expected u64"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","width":4294967295,"height":2,"payload_len":0})", "event CaptureFrame"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","width":4294967296,"height":2,"payload_len":0})", kBad + "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","width":-1,"height":2,"payload_len":0})", kBad + "invalid value: integer `-1`, expected u32"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","width":2.0,"height":2,"payload_len":0})", kBad + "invalid type: floating point `2.0`, expected u32"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","Width":2,"height":2,"payload_len":0})", kBad + "missing field `width`"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","codec":"png","width":2,"height":2,"payload_len":0})", kBad + "duplicate field `codec`"},
      {capture(R"("payload_len":1,"payload":[256])"), kBad + "invalid value: integer `256`, expected u8"},
      {capture(R"("payload_len":4,"payload":"AQID")"), kBad + "invalid type: string of 4 bytes, expected a sequence"},
      {capture(R"("payload_len":0,"payload":null)"), kBad + "invalid type: null, expected a sequence"},
      {capture(R"("payload_len":0,"ts":123)"), "event CaptureFrame"},
      {audio(R"("payload_len":1,"payload":[1],"channels":255)"), kBad + "duplicate field `channels`"},
      {R"({"type":"audio_frame","seq":1,"codec":"opus","sample_rate":48000,"channels":256,"samples_per_channel":960,"payload_len":0})", kBad + "invalid value: integer `256`, expected u8"},
      {R"({"type":"audio_frame","codec":"opus","sample_rate":48000,"channels":2,"samples_per_channel":960,"payload_len":0})", kBad + "missing field `seq`"},
      {R"({"type":"webcam_frame","frame_id":1,"codec":"jpeg","width":2,"height":2,"payload_len":1,"payload":[1]})", kBad + "missing field `origin`"},
      {R"(["capture_frame",7,"png",2,2,0])", "event CaptureFrame"},
      {R"(["capture_frame",7,"png",2,2])", kBad + "invalid length 4, expected struct variant QelRelayWirePayload::CaptureFrame with 13 elements"},
      {R"(["audio_frame",1,"opus",48000,2,960,1,[5]])", "event AudioFrame"},
      {R"(["webcam_frame",1,"jpeg",2,2,"",1,[5],null,9])", kBad + "invalid length 9, expected 8 elements in sequence"},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(outcome(payload), expected) << payload;
}

TEST(FramePayloads, DecoderChecksInOrder) {
  // A payload array with content wins, and its "payload_b64" is not even decoded, so "!!" goes
  // unnoticed. Otherwise the text must decode before its length is compared: "AQ" fails as Base64,
  // "AQID" with 2 declared fails as a mismatch of 2 and 3. For capture frames codec comes before
  // width. Audio reports an empty codec ahead of an empty payload, and a declared length of 5
  // without bytes is a mismatch, not an empty payload.
  const std::pair<std::string, std::string> cases[] = {
      {capture(R"("payload":[1,2,3],"payload_len":4)"), kBad + "capture_frame payload_len mismatch: declared 4, actual 3"},
      {capture(R"("payload_len":3,"payload_b64":"AQID")"), "event CaptureFrame"},
      {capture(R"("payload_len":2,"payload_b64":"AQID")"), kBad + "capture_frame payload_b64 length mismatch: declared 2, actual 3"},
      {capture(R"("payload_len":1,"payload_b64":"AQ")"), kBad + "capture_frame payload_b64 decode failed: invalid length 2"},
      {capture(R"("payload_len":6,"payload_b64":"AQID\nAQID")"), kBad + "capture_frame payload_b64 decode failed: invalid length 9"},
      {capture(R"("payload_len":6,"payload_b64":"AQID\nAQI")"), kBad + "capture_frame payload_b64 decode failed: invalid byte 0x0a at offset 4"},
      {capture(R"("payload_len":0,"payload_b64":"")"), "event CaptureFrame"},
      {capture(R"("payload_len":1,"payload":[9],"payload_b64":"!!")"), "event CaptureFrame"},  // the array wins
      {R"({"type":"capture_frame","frame_id":7,"codec":" ","width":0,"height":2,"payload_len":0})", "codec must not be empty"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","width":0,"height":2,"payload_len":0})", "width must not be empty"},
      {R"({"type":"capture_frame","frame_id":7,"codec":"png","width":2,"height":0,"payload_len":1,"payload":[1]})", "height must not be empty"},
      {audio(R"("payload_len":1,"payload_b64":"%%%%")"), kBad + "capture_frame payload_b64 decode failed: invalid byte 0x25 at offset 0"},
      {audio(R"("payload_len":0)"), kBad + "audio_frame payload must not be empty"},
      {audio(R"("payload_len":5)"), kBad + "audio_frame payload_len mismatch: declared 5, actual 0"},
      {R"({"type":"audio_frame","seq":1,"codec":"","sample_rate":48000,"channels":2,"samples_per_channel":0,"payload_len":0})", "audio_codec must not be empty"},
      {R"({"type":"audio_frame","seq":1,"codec":"opus","sample_rate":0,"channels":2,"samples_per_channel":0,"payload_len":1,"payload":[1]})", "audio_sample_rate must not be empty"},
      {R"({"type":"audio_frame","seq":1,"codec":"opus","sample_rate":8000,"channels":0,"samples_per_channel":0,"payload_len":1,"payload":[1]})", "audio_channels must not be empty"},
      {webcam(R"("payload_len":1,"payload":[1])"), "event WebcamFrame"},
      {webcam(R"("payload_len":2,"payload":[1])"), kBad + "webcam_frame payload_len mismatch: declared 2, actual 1"},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(outcome(payload), expected) << payload;
}

TEST(FramePayloads, EventCarriesBytesOrDeclaredLength) {
  // "AQID" carries the 6-bit values 0, 16, 8 and 3, which join to the bytes 1, 2 and 3.
  auto f = decode_to<event::CaptureFrame>(capture(R"("payload_len":3,"payload_b64":"AQID")"));
  EXPECT_EQ(f.bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(f.payload_len, 3u);
  // A capture frame without bytes is accepted whatever length it declares, and the event keeps
  // that number. Consumers therefore cannot take payload_len as the size of bytes: here it is 1000
  // and bytes is empty. Audio frames are stricter and refuse this as a mismatch.
  auto bare = decode_to<event::CaptureFrame>(capture(R"("payload_len":1000,"payload":[])"));
  EXPECT_TRUE(bare.bytes.empty());
  EXPECT_EQ(bare.payload_len, 1000u);
  EXPECT_EQ(bare.frame_id, 7u);
}

// Frames of exactly the limit pass, one byte more fails; the Base64 text past the limit is
// measured without being decoded.
TEST(FramePayloads, FrameLimitBothForms) {
  const std::size_t n = kMaxFrameBytes;
  Bytes zeros(n + 3, 0);
  std::string at_limit = base64::encode(std::span(zeros).first(n));
  // One byte over the limit gives no longer text. 16777216 leaves a remainder of 1 by 3 and
  // 16777217 a remainder of 2, so both need 5592406 groups, or 22369624 characters, and differ in
  // padding: "==" against "=". The limit must therefore be judged by the decoded length, not by
  // that of the text.
  std::string over = base64::encode(std::span(zeros).first(n + 1));
  auto f = decode_to<event::CaptureFrame>(capture(R"("payload_len":16777216,"payload_b64":")" + at_limit + "\""));
  EXPECT_EQ(f.bytes.size(), n);
  // The declared length matches the real one here, so the size limit is the only rule left to
  // refuse the frame.
  EXPECT_EQ(outcome(capture(R"("payload_len":16777217,"payload_b64":")" + over + "\"")),
            kBad + "capture_frame payload too large: 16777217 > 16777216");
  // With a wrong declared length the mismatch is reported first, though the frame is too large as
  // well. The exact 16777217 shows that an oversized text is still measured in full.
  EXPECT_EQ(outcome(capture(R"("payload_len":5,"payload_b64":")" + over + "\"")),
            kBad + "capture_frame payload_b64 length mismatch: declared 5, actual 16777217");
  // Looks at the state between reading and decoding: the text was present, is marked as oversized
  // and has left no bytes in memory.
  auto held = read_payload<payload::CaptureFrame>(capture(R"("payload_len":5,"payload_b64":")" + over + "\""));
  ASSERT_TRUE(held.payload_b64);
  EXPECT_TRUE(held.payload_b64->oversize());
  EXPECT_TRUE(held.payload_b64->bytes.empty());
  // Puts an invalid symbol, 0x2e, at the start of the last group but one, well before the padding.
  // The fault shows that oversized text is still checked to its end, and that a bad symbol
  // outranks both the wrong length and the size.
  over[over.size() - 8] = '.';
  EXPECT_EQ(outcome(capture(R"("payload_len":5,"payload_b64":")" + over + "\"")),
            kBad + "capture_frame payload_b64 decode failed: invalid byte 0x2e at offset " + std::to_string(over.size() - 8));
  // Encodes afresh because over was damaged above.
  EXPECT_EQ(outcome(webcam(R"("payload_len":16777217,"payload_b64":")" + base64::encode(std::span(zeros).first(n + 1)) + "\"")),
            kBad + "webcam_frame payload too large: 16777217 > 16777216");

  // The array form is bounded the same way once read (reading it is what the whole
  // message's size limit bounds).
  payload::AudioFrame a;
  // Built by hand, since 16777217 zeros written as a JSON array would take over 33 million
  // characters. The codec, rate and channels need valid values, or one of them could be refused in
  // place of the size.
  a.codec = "opus";
  a.sample_rate = 8000;
  a.channels = 1;
  a.payload.assign(n + 1, 0);
  // Equal to the real size, so that the length comparison passes and the limit is what refuses the
  // frame.
  a.payload_len = n + 1;
  auto refused = decode_relay_payload(std::move(a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBad + "audio_frame payload too large: 16777217 > 16777216");
}

}  // namespace
}  // namespace qm::relay
