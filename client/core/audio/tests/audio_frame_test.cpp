/*
 * Checks the reading, checking and level counting of audio frames through their public functions
 * and the two readers in detail. Most tests walk a table of inputs and expected results. The
 * payload tables go through accept_audio_frame, so they cover the step that fails, the order of
 * the steps and the exact text; a separate test compares the direct scan with the general reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/audio/audio_frame.hpp"
#include "client/core/audio/pcm_levels.hpp"

namespace qm::audio {
namespace {

// The span points into s, so the string must live as long as the span is used.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the three steps make of a payload: "ok" or the first failure's text.
std::string outcome(const std::string& payload) {
  auto r = accept_audio_frame(bytes_of(payload));
  return r ? "ok" : r.error();
}

// Everything but the codec goes in as raw JSON, so a case can pass "-1", "null" or "4.8e4" where a
// number belongs. The codec is put in quotes here, which is why the case with a codec written as a
// map spells out its whole text.
std::string frame(const std::string& codec, const std::string& rate, const std::string& channels,
                  const std::string& len, const std::string& payload) {
  return R"({"seq":7,"codec":")" + codec + R"(","sample_rate":)" + rate + R"(,"channels":)" + channels +
         R"(,"samples_per_channel":1,"payload_len":)" + len + R"(,"payload":)" + payload + "}";
}

// Rows with two faults fix the order of the checks: a rate and a channel count both zero give the
// rate's text, and an empty Opus payload is called empty, not unsupported.
TEST(AudioFrame, ChecksAndRefusalsGiveTheirTextsInOrder) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {frame("pcm_s16le", "48000", "1", "2", "[0,128]"), "ok"},
      {frame("pcm_s16le", "48000", "1", "3", "[16,0,127]"), "ok"},  // odd lengths are allowed
      {frame("pcm_s16le", "48000", "1", "0", "[]"), "audio frame payload is empty"},
      {frame("opus", "48000", "1", "0", "[]"), "audio frame payload is empty"},  // structure before codec
      {frame("pcm_s16le", "48000", "1", "4", "[1,2,3]"), "audio frame payload_len 4 does not match actual 3"},
      {frame("pcm_s16le", "0", "0", "1", "[1]"), "audio frame sample_rate must be non-zero"},
      {frame("pcm_s16le", "48000", "0", "1", "[1]"), "audio frame channels must be non-zero"},
      {frame("opus", "48000", "1", "1", "[1]"), "unsupported audio codec opus"},
      {frame("pcm_s16le", "44100", "2", "1", "[1]"), "unsupported audio format: 44100 Hz, 2 channel(s)"},
      {frame("pcm_s16le", "48000", "2", "1", "[1]"), "unsupported audio format: 48000 Hz, 2 channel(s)"},
      {R"([7,"pcm_s16le",48000,1,1,2,[0,128]])", "ok"},
      {R"({"payload":[5],"payload_len":1,"extra":{"a":[1,{"b":"]}"}]},"channels":1,"samples_per_channel":9,)"
       R"("sample_rate":48000,"codec":"pcm_s16le","seq":1})",
       "ok"},  // any order, unknown members skipped
      {R"({"seq":7,"codec":{"pcm_s16le":null},"sample_rate":48000,"channels":1,"samples_per_channel":1,)"
       R"("payload_len":1,"payload":[1]})",
       "ok"},
      {" \n" + frame("pcm_s16le", "48000", "1", "1", "[ 1 ]") + "\t ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.payload), c.expected) << c.payload;
}

// The direct scan refuses each of these inputs, so the texts are the general reader's. The columns
// depend on the exact output of frame(): with these arguments it is 116 characters long, so the
// added "x" is column 117, and the 1 in "[01]" is column 115. Changing the fixed members in
// frame() moves both.
TEST(AudioFrame, ReadErrorsNameTheFault) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {frame("aac", "48000", "1", "1", "[1]"), "unknown variant `aac`, expected `opus` or `pcm_s16le`"},
      {frame("pcm_s16le", "48000", "256", "1", "[1]"), "invalid value: integer `256`, expected u8"},
      {frame("pcm_s16le", "48000", "1", "1", "[256]"), "invalid value: integer `256`, expected u8"},
      {frame("pcm_s16le", "48000", "1", "1", "[-1]"), "invalid value: integer `-1`, expected u8"},
      {frame("pcm_s16le", "48000", "1", "1", "[1.5]"), "invalid type: floating point `1.5`, expected u8"},
      {frame("pcm_s16le", "48000", "1", "1", "null"), "invalid type: null, expected a sequence"},
      {frame("pcm_s16le", "48000", "1", "1", "\"AQ==\""), "invalid type: string \"AQ==\", expected a sequence"},
      {frame("pcm_s16le", "4.8e4", "1", "1", "[1]"), "invalid type: floating point `48000.0`, expected u32"},
      {R"({"seq":7,"codec":"opus","sample_rate":48000,"channels":1,"payload_len":1,"payload":[1]})",
       "missing field `samples_per_channel`"},
      {R"({"seq":7,"seq":8,"codec":"opus","sample_rate":48000,"channels":1,"samples_per_channel":1,)"
       R"("payload_len":1,"payload":[1]})",
       "duplicate field `seq`"},
      {R"([7,"pcm_s16le",48000])", "invalid length 3, expected struct AudioFrame with 7 elements"},
      {R"([7,"pcm_s16le",48000,1,1,2,[0,128],9])", "invalid length 8, expected 7 elements in sequence"},
      {frame("pcm_s16le", "48000", "1", "1", "[1]") + "x", "trailing characters at line 1 column 117"},
      {frame("pcm_s16le", "48000", "1", "1", "[01]"), "invalid number at line 1 column 115"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.payload), c.expected) << c.payload;
}

// The direct scan and the general reader agree wherever the scan gives an answer, and the
// scan answers for the shapes a workspace actually sends.
TEST(AudioFrame, DirectScanAgreesWithTheGeneralReader) {
  // Several rows sit on a limit. 18446744073709551615 is the largest seq and 255 the largest
  // channel count, and the scan takes both; 4294967296 is one more than sample_rate can hold. The
  // checks after the loop pick rows by index, so new rows belong at the end.
  const std::vector<std::string> texts = {
      frame("pcm_s16le", "48000", "1", "4", "[0,1,254,255]"),
      frame("opus", "18446744073709551615", "255", "0", "[]"),
      R"([7,"pcm_s16le",48000,1,1,2,[0,128]])",
      R"({ "seq" : 1 , "x" : [ "a\"]" , -1.5e3 , null ] , "codec" : "pcm_s16le" , "sample_rate" : 48000 ,)"
      R"( "channels" : 1 , "samples_per_channel" : 1 , "payload_len" : 1 , "payload" : [ 200 ] })",
      R"({"seq":1,"x":"\ud800","codec":"opus","sample_rate":1,"channels":1,"samples_per_channel":1,"payload_len":1,"payload":[1]})",
      R"({"seq":1,"x":tru,"codec":"opus","sample_rate":1,"channels":1,"samples_per_channel":1,"payload_len":1,"payload":[1]})",
      frame("pcm_s16le", "4294967296", "1", "1", "[1]"),
      frame("pcm_s16le", "48000", "1", "1", "[1,]"),
  };
  for (const auto& t : texts) {
    auto direct = detail::read_audio_frame_direct(t);
    auto general = detail::read_audio_frame_general(t);
    // The scan may give up on any text, so an empty result is not a failure here. Only an answer
    // that differs from the general reader's is.
    if (direct) {
      ASSERT_TRUE(general.ok()) << t;
      EXPECT_EQ(*direct, *general) << t;
    }
  }
  // Without these three the loop would also pass for a scan that refuses everything. They cover
  // the compact object, the array form, and an object with blanks and an unknown member whose
  // string holds an escaped quote and a bracket.
  EXPECT_TRUE(detail::read_audio_frame_direct(texts[0]));
  EXPECT_TRUE(detail::read_audio_frame_direct(texts[2]));
  EXPECT_TRUE(detail::read_audio_frame_direct(texts[3]));
}

// The bytes 0 and 128 must arrive as 0x00 and 0x80 in that order; swapped, the sample would be 128
// instead of -32768.
TEST(AudioFrame, ReadsTheSamplesUnchanged) {
  // The temporary string lives until this statement ends, which is long enough because the frame
  // owns its payload bytes.
  auto f = read_audio_frame(bytes_of(R"([7,"pcm_s16le",48000,1,1,2,[0,128]])"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->payload, (std::vector<std::uint8_t>{0x00, 0x80}));
  EXPECT_EQ(f->seq, 7u);
  EXPECT_EQ(f->codec, AudioCodec::PcmS16le);
}

TEST(AudioFrame, TooLargeIsCheckedBeforeTheRest) {
  AudioFrame f;
  // Rate, channels and payload_len are still 0, so the frame has three more faults, and the size
  // must be the one reported.
  f.payload.assign(kMaxAudioPayload + 1, 0);
  EXPECT_EQ(check_audio_frame(f).error().text(), "audio frame payload too large: 16777217 > 16777216");
  // One byte less is exactly the limit, which is allowed. The other fields are then filled in so
  // that nothing else can fail.
  f.payload.resize(kMaxAudioPayload);
  f.sample_rate = 48000;
  f.channels = 1;
  f.payload_len = kMaxAudioPayload;
  EXPECT_TRUE(check_audio_frame(f).ok());
}

// The first and last rows give the same peak from -32768 and 32767, so a peak of 32767 does not
// tell which of the two was in the frame.
TEST(PcmLevels, FramePeaks) {
  struct Case {
    std::vector<std::uint8_t> pcm;
    std::int16_t peak;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x80}, 32767},         // -32768 counts as 32767
      {{0x7F}, 0},                   // one byte: no sample
      {{0x10, 0x00, 0x7F}, 16},      // odd last byte ignored
      {{0, 0, 0, 0}, 0},             // silence
      {{0x01, 0x00, 0xFE, 0xFF}, 2}, // 1 and -2
      {{0xFF, 0x7F}, 32767},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_peak(c.pcm), c.peak);
}

TEST(PcmLevels, ReportsEveryHundredFramesAndStartsPeaksAgain) {
  PcmLevels levels;
  const std::vector<std::uint8_t> loud = {0x00, 0x40};  // 16384
  const std::vector<std::uint8_t> quiet = {0x05, 0x00};
  const std::vector<std::uint8_t> silent = {0x00, 0x00};
  std::optional<PcmLevels::Report> r;
  // Only frame 50 has sound, so the report must remember a peak from the middle of its span. The
  // check inside the loop makes sure no report comes early.
  for (int i = 1; i <= 100; ++i) {
    r = levels.add_frame(2, i == 50 ? loud : silent);
    if (i < 100) ASSERT_FALSE(r);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PcmLevels::Report{100, 200, 16384, 1}));
  // Each turn overwrites r, so what is left is the answer for frame 200.
  for (int i = 101; i <= 200; ++i) r = levels.add_frame(3, i % 2 ? quiet : silent);
  ASSERT_TRUE(r);
  // Bytes run on: 100 frames of 2 plus 100 of 3 make 500. The peak is 5 and not 16384 because it
  // started again after the first report, and the 50 non-zero frames are the odd ones from 101 to
  // 199.
  EXPECT_EQ(*r, (PcmLevels::Report{200, 500, 5, 50}));
}

}  // namespace
}  // namespace qm::audio
