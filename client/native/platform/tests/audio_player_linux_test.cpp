// The Linux player launcher with real child processes: a stand-in player script records
// its arguments and standard input, so the exact command line and bytes are checked.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/native/platform/audio_player_linux.hpp"
#include "client/core/testing/eventually.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native::platform {
namespace {

namespace fs = std::filesystem;

using qm::testing::eventually;

class LinuxPlayer : public ::testing::Test {
 protected:
  void SetUp() override { old_path = std::getenv("PATH") ? std::getenv("PATH") : ""; }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  // A program named `name` on a PATH of its own that records its arguments and input.
  void stub(const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }

  test::TempDir tmp;
  fs::path dir = tmp.path();
  std::string old_path;
  LinuxAudioPlayerLauncher launcher;
};

TEST_F(LinuxPlayer, ThePlayerGetsTheFixedArgumentsAndEveryByte) {
  stub("paplay", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; exec cat > \"$(dirname \"$0\")/pcm\"");
  auto player = launcher.start(kPaplayCommand);
  ASSERT_TRUE(player.ok()) << player.error();
  std::vector<std::uint8_t> pcm(200000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(player.value()->write_all(pcm).ok());
  // The pipe's close is the player's end of input; the stub then exits on its own.
  auto* linux_player = static_cast<LinuxAudioPlayer*>(player.value().get());
  const pid_t pid = linux_player->pid();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "args"); }));
  EXPECT_EQ(test::read_file(dir / "args"), "--raw\n--rate\n48000\n--format\ns16le\n--channels\n1\n--latency-msec\n60\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "pcm") && fs::file_size(dir / "pcm") == pcm.size(); }));
  player.value()->stop();
  EXPECT_EQ(test::read_file(dir / "pcm"), std::string(pcm.begin(), pcm.end()));
  // Reaped: no zombie is left behind.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  player.value()->stop();  // harmless again
}

TEST_F(LinuxPlayer, AMissingProgramGivesTheSystemsText) {
  ::setenv("PATH", dir.string().c_str(), 1);
  auto player = launcher.start(kAplayCommand);
  ASSERT_FALSE(player.ok());
  EXPECT_EQ(player.error(), "No such file or directory (os error 2)");
}

TEST_F(LinuxPlayer, WritingToAPlayerThatExitedFailsWithBrokenPipe) {
  stub("aplay", "exit 0");
  auto player = launcher.start(kAplayCommand);
  ASSERT_TRUE(player.ok());
  const pid_t pid = static_cast<LinuxAudioPlayer*>(player.value().get())->pid();
  // Wait for the stub to have exited (it stays a zombie until reaped).
  ASSERT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    stat >> a >> b >> state;
    return state == "Z";
  }));
  std::vector<std::uint8_t> pcm(4096, 1);
  auto w = player.value()->write_all(pcm);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
  player.value()->stop();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST_F(LinuxPlayer, APlayerThatStopsReadingHoldsTheWriterOnlyUntilItGivesUp) {
  stub("paplay", "exec sleep 60");
  auto player = launcher.start(kPaplayCommand);
  ASSERT_TRUE(player.ok());
  std::vector<std::uint8_t> pcm(1 << 20, 3);
  int asked = 0;
  auto w = player.value()->write_all(pcm, [&] { return ++asked >= 2; });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "audio player stopped reading");
  player.value()->stop();
}

}  // namespace
}  // namespace qm::native::platform
