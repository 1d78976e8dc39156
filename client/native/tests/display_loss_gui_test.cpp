// The X server killed under a running client (as when a test or bench tears its display
// down first): the client ends by itself, with a non-zero status and one clear log line,
// and without a panic from its threads or destructors.

#include <gtest/gtest.h>

#include <chrono>

#include "client/native/platform/x_display_loss.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

TEST(DisplayLossGui, KilledXServerEndsTheClientCleanly) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  TempDir dir;
  write_v1_features_seen(dir.path());
  ClientRun client(display, dir.path());
  ASSERT_TRUE(client.started());
  auto w = client.wait_for_window();
  ASSERT_TRUE(w.has_value()) << read_text(dir.sub("stderr.txt"));
  // The clipboard's service thread has its own connection from the window's start; a
  // screenshot makes sure the client is past its first frames.
  ASSERT_TRUE(Screenshot::take(display).has_value());

  display.kill_now();
  ASSERT_TRUE(eventually([&] { return !client.running(); }, std::chrono::seconds(60)))
      << "the client outlived its display";
  const std::optional<int> status = client.close_and_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, platform::kDisplayLostExitCode);

  const std::string log = client.log_text();
  const std::string err = read_text(dir.sub("stderr.txt"));
  EXPECT_NE(log.find("X display connection lost, exiting display=\"" + display.name() + "\""), std::string::npos)
      << log;
  for (const char* bad : {"panic", "Resource deadlock avoided", "terminate"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in the log:\n" << log;
    EXPECT_EQ(err.find(bad), std::string::npos) << bad << " on stderr:\n" << err;
  }
}

}  // namespace
}  // namespace qm::native::test
