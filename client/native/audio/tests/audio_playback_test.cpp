// The playback loop against a fake player: what reaches the player, what is logged, and
// how the loop reacts to a kill switch, missing players and a player that goes away.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/native/audio/audio_playback.hpp"
#include "client/native/platform/fake_audio_player.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::native::audio {
namespace {

using platform::FakeAudioPlayerLauncher;

// Builds the JSON text of one frame. payload_len is taken from pcm, so the two agree: frame({1,
// 2}) gives "payload_len":2,"payload":[1,2]. The codec goes in unescaped, so it must hold nothing
// that JSON would need escaped.
std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& pcm, const std::string& codec = "pcm_s16le",
                                std::uint32_t rate = 48000) {
  std::string t = R"({"seq":1,"codec":")" + codec + R"(","sample_rate":)" + std::to_string(rate) +
                  R"(,"channels":1,"samples_per_channel":1,"payload_len":)" + std::to_string(pcm.size()) + R"(,"payload":[)";
  for (std::size_t i = 0; i < pcm.size(); ++i) t += (i ? "," : "") + std::to_string(pcm[i]);
  t += "]}";
  return {t.begin(), t.end()};
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The environment variable and the log capture belong to the whole process, so they are set up and
// undone around each test. The fake launcher is new for each test but keeps its log across several
// runs within one.
class AudioPlaybackLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUILLMARSH_AUDIO_DISABLE");
    // Dropped frames are logged at debug level, so a higher filter would hide the lines the tests
    // look for.
    log::set_filter(*log::Filter::parse("debug"));
    log::capture_to_memory(true);
    mark();
  }
  void TearDown() override {
    unsetenv("QUILLMARSH_AUDIO_DISABLE");
    log::capture_to_memory(false);
  }

  // Queues the payloads, closes the queue and runs the loop to its end.
  void run(const std::vector<std::vector<std::uint8_t>>& payloads) {
    // Nothing receives until the loop starts below, so the queue must hold every payload at once;
    // the extra slot also keeps the capacity above zero for an empty list.
    auto [tx, rx] = rt::make_channel<AudioPayload>(payloads.size() + 1);
    for (const auto& p : payloads) ASSERT_TRUE(tx.try_send(p).ok());
    // The loop runs on this same thread, so the queue has to be closed first: the loop still
    // drains what is queued, then ends instead of waiting forever.
    tx.reset();
    audio_playback_loop(std::move(rx), launcher);
  }

  // Lines logged since the last mark() (the capture keeps everything).
  void mark() { mark_ = log::captured_lines().size(); }
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    auto lines = log::captured_lines();
    for (std::size_t i = mark_; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }
  std::size_t mark_ = 0;

  FakeAudioPlayerLauncher launcher;
};

TEST_F(AudioPlaybackLoop, AcceptedSamplesReachThePlayerAndBadFramesAreDroppedWithTheirTexts) {
  // Only the first and last frames are acceptable; the four between them fail on syntax, codec,
  // sample rate and empty payload, in that order.
  run({frame({1, 2}), bytes("not json"), frame({3}, "opus"), frame({4, 5}, "pcm_s16le", 44100), frame({}),
       frame({16, 0, 127})});
  EXPECT_EQ(launcher.log->bytes(), (std::vector<std::uint8_t>{1, 2, 16, 0, 127}));
  EXPECT_EQ(launcher.log->started, std::vector<std::string>{"paplay"});
  EXPECT_EQ(launcher.log->stops, 1);  // the queue closed while the player ran
  auto lines = log::captured_lines();
  std::vector<std::string> dropped;
  for (auto& l : lines) {
    if (l.find("DEBUG quillmarsh::audio_playback: dropping audio frame error=") != std::string::npos) {
      dropped.push_back(l.substr(l.find("error=") + 6));
    }
  }
  // The texts come in queue order. In "not json" the n could begin null, and the o at column 2
  // breaks that.
  EXPECT_EQ(dropped, (std::vector<std::string>{"expected ident at line 1 column 2", "unsupported audio codec opus",
                                               "unsupported audio format: 44100 Hz, 1 channel(s)",
                                               "audio frame payload is empty"}));
}

TEST_F(AudioPlaybackLoop, KillSwitchDrainsTheQueueWithoutAPlayer) {
  for (const char* value : {" TRUE ", "Yes", "1"}) {
    setenv("QUILLMARSH_AUDIO_DISABLE", value, 1);
    launcher.log->started.clear();
    // Moves the starting point on each pass, so the count below stays 1 instead of growing with
    // the passes before.
    mark();
    run({frame({1, 2}), frame({3, 4})});
    EXPECT_TRUE(launcher.log->started.empty()) << value;
    EXPECT_EQ(lines_with("INFO quillmarsh::audio_playback: audio playback disabled by QUILLMARSH_AUDIO_DISABLE").size(),
              1u)
        << value;
  }
  for (const char* value : {"2", "off", ""}) {
    setenv("QUILLMARSH_AUDIO_DISABLE", value, 1);
    // The launcher is shared by the passes, and each of these starts a player, so the list is
    // emptied to hold one name per pass.
    launcher.log->started.clear();
    run({frame({1, 2})});
    EXPECT_EQ(launcher.log->started, std::vector<std::string>{"paplay"}) << value;
  }
}

TEST_F(AudioPlaybackLoop, FallsBackToAplayAndRunsSilentWithoutEither) {
  launcher.refuse["paplay"] = "No such file or directory (os error 2)";
  run({frame({9, 9})});
  // The refused paplay is absent, so the list holds players that started, not attempts.
  EXPECT_EQ(launcher.log->started, std::vector<std::string>{"aplay"});
  EXPECT_EQ(launcher.log->bytes(), (std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(lines_with("WARN quillmarsh::audio_playback: paplay unavailable; trying aplay fallback "
                       "error=No such file or directory (os error 2)")
                .size(),
            1u);

  // The refusal of paplay set above still stands, so now neither player starts.
  launcher.refuse["aplay"] = "No such file or directory (os error 2)";
  mark();
  // The bytes 0, 0x40 are one little-endian sample, 0x4000 = 16384, the expected peak; 100 frames
  // of 2 bytes give the 200 bytes. Levels are taken before the loop looks for a player, so they
  // are reported even without one.
  std::vector<std::vector<std::uint8_t>> frames(100, frame({0, 0x40}));
  run(frames);
  EXPECT_EQ(lines_with("audio playback unavailable; dropping channel-8 frames error=No such file or directory").size(), 1u);
  EXPECT_EQ(lines_with("INFO quillmarsh::audio_playback: audio playback pcm levels frames=100 bytes=200 peak=16384 "
                       "nonzero_frames=100")
                .size(),
            1u);
}

TEST_F(AudioPlaybackLoop, APlayerThatWentAwayIsReportedOnceAndNotRestarted) {
  auto [tx, rx] = rt::make_channel<AudioPayload>(8);
  // Unlike run(), the loop gets its own thread here, because the test has to change the player
  // between two frames.
  std::thread loop([&, q = std::move(rx)]() mutable { audio_playback_loop(std::move(q), launcher); });
  ASSERT_TRUE(tx.blocking_send(frame({1, 1})).ok());
  // Wait until the first frame was written, then let the player "exit".
  ASSERT_TRUE(qm::testing::eventually([&] { return launcher.log->bytes().size() >= 2; }));
  ASSERT_EQ(launcher.log->bytes().size(), 2u);
  {
    std::lock_guard<std::mutex> lock(launcher.log->mutex);
    launcher.log->exited = true;
  }
  // The first of these writes fails and removes the player; the other two are still received but
  // find none, so there is no second warning.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.blocking_send(frame({2, 2})).ok());
  // The loop ends only once the queue is closed, so join() would never return without this.
  tx.reset();
  loop.join();
  EXPECT_EQ(lines_with("WARN quillmarsh::audio_playback: audio playback helper failed; disabling audio playback "
                       "error=Broken pipe (os error 32)")
                .size(),
            1u);
  EXPECT_EQ(launcher.log->started.size(), 1u);
  // The failed write stops the player and empties the pointer, so the stop at the loop's end finds
  // nothing to do.
  EXPECT_EQ(launcher.log->stops, 1);
}

}  // namespace
}  // namespace qm::native::audio
