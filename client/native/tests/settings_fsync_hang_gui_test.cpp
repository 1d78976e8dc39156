// The "V1 features" choice saved into a settings folder whose fsync hangs (a FUSE folder
// mounted as the client's settings folder), in the real client under Xvfb:
// - closing the panel with "Do not show this again" ticked leaves the window answering
//   while the save waits: the panel goes, and a field under the pointer shows its hover
//   outline; the old file stays whole meanwhile, and once the disk answers the file holds
//   the new settings;
// - a client closed while that save waits ends its main thread all the same, and the old
//   file stays whole.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>

#include "client/native/testing/proc_status.hpp"
#include "client/native/testing/stalling_folder.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBefore = "{\n  \"downloads_dir\": \"/srv/downloads\",\n  \"suppress_v1_features_on_startup\": false\n}";
constexpr const char* kAfter = "{\n  \"downloads_dir\": \"/srv/downloads\",\n  \"suppress_v1_features_on_startup\": true\n}";

// Whatever fails, fsync goes on before the client is ended: a process held in the kernel
// by a hung fsync ends only once it is let go.
struct Released {
  StallingFolder& folder;
  ~Released() { folder.release_fsyncs(); }
};

class SettingsFsyncHangGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    std::filesystem::create_directories(dir_.sub("config/quillmarsh"));
    folder_ = std::make_unique<StallingFolder>(dir_.sub("config/quillmarsh"));
    ASSERT_TRUE(folder_->mounted()) << folder_->error();
  }

  // The old settings, which open the panel at the next start; the folder's fsync hangs.
  void old_settings_and_hung_fsync() {
    write_text(dir_.sub("config/quillmarsh/settings.json"), kBefore);
    folder_->stall_fsyncs();
  }

  // Ticks "Do not show this again" in the panel the start opened and clicks "Close". The
  // window, once the save waits for the disk.
  std::optional<WindowRect> close_the_panel(ClientRun& client, const std::string& shot_name) {
    auto w = client.wait_for_window();
    EXPECT_TRUE(w.has_value()) << read_text(dir_.sub("stderr.txt"));
    if (!w) return std::nullopt;
    client.move_pointer_away(*w);
    std::optional<Screenshot> shot;
    EXPECT_TRUE(eventually([&] {
      shot = Screenshot::take(display_, shot_path(shot_name));
      return shot && look_at(*shot, *w).v1_window;
    })) << "the feature panel did not open";
    // The panel's last row holds the checkbox and "Close" (as the start-up test finds them).
    const int footer_y = 50 + 600 - 8 - 9;
    client.click(*w, 25, footer_y);
    std::vector<Span> close;
    EXPECT_TRUE(eventually([&] {
      shot = Screenshot::take(display_);
      close.clear();
      for (const auto& r : row_runs(*shot, *w, footer_y - 7, kTint, 1)) {
        if (r.start > 60 && r.length >= 20 && r.length < 80) close.push_back(r);
      }
      return !close.empty();
    })) << "no Close button once the box was ticked";
    if (close.empty()) return std::nullopt;
    client.click(*w, close[0].start + close[0].length / 2, footer_y);
    const bool waits = folder_->wait_until([](const auto& s) { return s.fsyncs_waiting == 1; }, 30s);
    EXPECT_TRUE(waits) << "the save never reached its fsync";
    return waits ? w : std::nullopt;
  }

  XvfbDisplay display_;
  TempDir dir_;
  std::unique_ptr<StallingFolder> folder_;
};

TEST_F(SettingsFsyncHangGui, TheWindowAnswersWhileTheSaveWaitsAndTheFileIsWholeEitherWay) {
  {
    old_settings_and_hung_fsync();
    ClientRun client(display_, dir_.path());
    const Released released{*folder_};
    const auto w = close_the_panel(client, "settings-hang-panel");
    ASSERT_TRUE(w);
    std::optional<Screenshot> shot;
    ASSERT_TRUE(eventually([&] {
      shot = Screenshot::take(display_);
      return shot && look_at(*shot, *w).kind == ScreenKind::SignIn && !look_at(*shot, *w).v1_window;
    })) << "the panel stayed while the save waits";
    // Frames go on: a field under the pointer shows its hover outline.
    const std::vector<int> edges = field_edges(*shot, *w, 100, look_at(*shot, *w).button_top);
    ASSERT_GE(edges.size(), 2u);
    move_pointer(display_, w->x + w->width / 2, w->y + (edges[0] + edges[1]) / 2);
    EXPECT_TRUE(eventually([&] {
      shot = Screenshot::take(display_);
      return shot && count_colour(*shot, *w, 70, edges[0] - 3, 450, edges[1] + 3, kAccent, 8) > 300;
    })) << "the field under the pointer shows no hover outline while the save waits";
    EXPECT_EQ(read_text(client.settings_file()), kBefore);

    folder_->release_fsyncs();
    EXPECT_TRUE(eventually([&] { return read_text(client.settings_file()) == kAfter; }))
        << read_text(client.settings_file());
    EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
  }
  {
    old_settings_and_hung_fsync();
    ClientRun client(display_, dir_.path());
    const Released released{*folder_};
    ASSERT_TRUE(close_the_panel(client, "settings-hang-exit"));
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return process_state(client.pid()) == 'Z'; }, 30s))
        << "the client's main thread is still running: state " << process_state(client.pid());
    folder_->release_fsyncs();  // the kernel lets the saver go only now
    EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
    EXPECT_EQ(read_text(client.settings_file()), kBefore) << "the save given up on left the old file";
  }
}

}  // namespace
}  // namespace qm::native::test
