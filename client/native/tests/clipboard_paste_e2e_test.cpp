// Pasting files into the session view of the real client: the user signs in through the
// window against the stand-in (its RFB desktop on channel 1, its clipboard on channel 3),
// xclip puts a file list on the user's clipboard, and Ctrl+V in the view makes the
// clipboard thread take the list: five files are refused as a whole, with nothing sent;
// two files then go up through file transfer and arrive whole at the stand-in.

#include <gtest/gtest.h>

#include <filesystem>

#include "client/native/testing/x11_harness.hpp"
#include "client/core/clipboard/file_stage.hpp"
#include "client/native/testing/x_tools.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

TEST(ClipboardPasteE2E, CtrlVRefusesFiveFilesAndUploadsTwo) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  TempDir dir;
  write_v1_features_seen(dir.path());

  auto clip = std::make_shared<sim::SimClipboard>();
  auto desktop = std::make_shared<sim::SimRfbDesktop>(800, 600);
  auto files = std::make_shared<sim::SimFiles>();
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"clipboard_copy_out", "clipboard_paste_in", "file_upload"});
  o.channel_services = {clip, desktop};
  files->attach(o);
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));
  sim::MuxServer* mux = stand_in.mux;

  ClientRun client(display, dir.path());
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("stderr.txt"));
  auto& w = opened.window;
  const std::string signed_in = client.sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, std::chrono::seconds(30))) << client.log_text();

  // Five files on the user's clipboard, as a file manager's copy puts them.
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(dir.sub("f" + std::to_string(i) + ".txt"));
    write_text(five.back(), "x");
  }
  const std::string list = clipboard::make_uri_list(five);
  write_text(dir.sub("list"), list);
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  ASSERT_TRUE(qm::test::xclip_put(display.name(), dir.sub("list"), "text/uri-list"));
  ASSERT_TRUE(eventually([&] {
    return run_capture({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"}, on_display) == list;
  }));

  // Ctrl+V in the session view.
  client.click(*w, w->width / 2, w->height / 2);
  client.key("ctrl+v");
  ASSERT_TRUE(client.wait_for_log("clipboard: file paste rejected")) << client.log_text();
  const std::string log = client.log_text();
  EXPECT_NE(log.find("clipboard: file paste rejected reason=\"clipboard file list has too many entries for stage D1\" "
                     "count=5"),
            std::string::npos)
      << log;
  EXPECT_TRUE(clip->format_lists().empty());
  EXPECT_TRUE(mux->received_on(4).empty());
  EXPECT_EQ(log.find("f0.txt"), std::string::npos) << "no pasted file name reaches the log";

  // Two files: the same gesture uploads both, under the ids the format list gives them.
  const std::vector<std::pair<std::string, std::string>> two{{"notes.txt", "pasted notes\n"},
                                                             {"data.bin", std::string(150'000, '\x5a')}};
  std::vector<std::string> paths;
  for (const auto& [name, content] : two) {
    paths.push_back(dir.sub(name));
    write_text(paths.back(), content);
  }
  const std::string list2 = clipboard::make_uri_list(paths);
  write_text(dir.sub("list2"), list2);
  ASSERT_TRUE(qm::test::xclip_put(display.name(), dir.sub("list2"), "text/uri-list"));
  ASSERT_TRUE(eventually([&] {
    return run_capture({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"}, on_display) == list2;
  }));
  client.key("ctrl+v");
  ASSERT_TRUE(files->wait_until(
      [&] {
        auto ups = files->uploads();
        return ups.size() == 2 && ups[0].completed && ups[1].completed;
      },
      std::chrono::seconds(60)))
      << client.log_text();
  ASSERT_EQ(clip->format_lists().size(), 1u);
  const std::string announced = clip->format_lists().front();
  for (const auto& [name, content] : two) {
    auto u = files->upload_named(name);
    ASSERT_TRUE(u.has_value()) << name;
    EXPECT_EQ(u->verdict, "ok") << name;
    EXPECT_EQ(std::string(u->bytes.begin(), u->bytes.end()), content) << name;
    EXPECT_NE(announced.find("\"name\":\"" + name + "\""), std::string::npos) << announced;
    EXPECT_NE(announced.find("\"transfer_id\":\"" + u->transfer_id + "\""), std::string::npos) << announced;
  }
  EXPECT_EQ(client.log_text().find("notes.txt"), std::string::npos) << "no pasted file name reaches the log";
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qm::native::test
