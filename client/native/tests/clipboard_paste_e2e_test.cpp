// Pasting files into the session view of the real client: the user signs in through the
// window against the stand-in (its RFB desktop on channel 1, its clipboard on channel 3),
// xclip puts a file list on the user's clipboard, and Ctrl+V in the view makes the
// clipboard thread take the list: five files are refused as a whole, with nothing sent.

#include <gtest/gtest.h>

#include <filesystem>

#include "client/native/testing/x11_harness.hpp"
#include "client/core/clipboard/file_stage.hpp"
#include "client/native/platform/tests/support/x_tools.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

// The vertical centres of the single-line fields: pairs of #dfe8e3 edges 360 wide.
std::vector<int> field_centres(const Screenshot& shot, const WindowRect& w, int above) {
  std::vector<int> edges;
  for (int y = 200; y < above; ++y) {
    auto runs = row_runs(shot, w, y, kLine, 6);
    if (!runs.empty() && runs[0].length >= 350) {
      edges.push_back(y);
      y += 3;
    }
  }
  std::vector<int> centres;
  for (std::size_t i = 0; i + 1 < edges.size(); i += 2) centres.push_back((edges[i] + edges[i + 1]) / 2);
  return centres;
}

TEST(ClipboardPasteE2E, CtrlVWithFiveFilesIsRefusedAsAWhole) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  ScratchDir dir;
  write_text(dir.sub("config/quillmarsh/settings.json"),
             "{\n  \"downloads_dir\": null,\n  \"suppress_v1_features_on_startup\": true\n}");

  auto clip = std::make_shared<sim::SimClipboard>();
  auto desktop = std::make_shared<sim::SimRfbDesktop>(800, 600);
  sim::SimConfig config;
  sim::WorkspaceSim stand_in(config);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"clipboard_copy_out", "clipboard_paste_in", "file_upload"});
  o.channel_services = {clip, desktop};
  auto m = std::make_unique<sim::MuxServer>(std::move(o));
  sim::MuxServer* mux = m.get();
  stand_in.add_service(std::move(m));
  stand_in.start();

  ClientRun client(display, dir.path());
  auto w = client.wait_for_window();
  ASSERT_TRUE(w.has_value()) << read_text(dir.sub("stderr.txt"));
  client.move_pointer_away(*w);
  std::optional<Screenshot> shot;
  ScreenLook look;
  ASSERT_TRUE(wait_until([&] {
    shot = Screenshot::take(display);
    return shot && (look = look_at(*shot, *w)).kind == ScreenKind::SignIn;
  }));
  auto fields = field_centres(*shot, *w, look.button_top);
  ASSERT_GE(fields.size(), 3u) << "server, username and password fields";
  client.click(*w, 260, fields[0]);
  client.key("ctrl+a");
  client.type(stand_in.http_url());
  client.click(*w, 260, fields[1]);
  client.type("demo");
  client.click(*w, 260, fields[2]);
  client.type("demo-password");
  client.click(*w, look.button.start + look.button.length / 2, look.button_top + look.button_height / 2);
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
  ASSERT_TRUE(wait_until([&] {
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
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qm::native::test
