// A workspace that fills the chat, in the real client on an Xvfb with a window manager,
// drawn on the CPU and with OpenGL: a full history of the longest messages (1,000 of
// 4,000 characters) and messages whose sender's name alone is 100,000 characters, sent
// while the chat window is open and while it is closed. The client lives, and the window
// shows the newest line at the bottom of the conversation.
//
// What the window shows is read back with OCR from screenshots, which the test leaves in
// <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

// A session with chat granted, signed in through the window and shown full screen; `page`
// holds what OCR last read of it.
struct ChatSession {
  ManagedDisplay bed;
  const XvfbDisplay& display = bed.display;
  const TempDir& dir = bed.dir;
  std::shared_ptr<sim::SimRfbDesktop> desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  simtest::SimWithMux stand_in;
  sim::MuxServer* mux = nullptr;
  std::optional<ClientRun> client;
  std::optional<WindowRect> w;
  OcrPage page;

  // Empty when the session is on screen, else what failed.
  std::string start(const std::map<std::string, std::string>& env = {}) {
    if (!bed.ok()) return "no managed display";
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({"chat"});
    o.channel_services = {desktop};
    stand_in = simtest::start_sim_with_mux(std::move(o));
    mux = stand_in.mux;
    client.emplace(display, dir.path(), std::vector<std::string>{}, env);
    OpenedWindow opened;
    const std::string failed = client->open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
    if (!failed.empty()) return failed;
    if (!mux->wait_until([&] { return desktop->sessions() == 1; }, std::chrono::seconds(60))) return client->log_text();
    w = wait_for_full_screen(display, *opened.window);
    return w ? "" : "the session window did not cover the display";
  }

  bool wait_for_screen(const std::function<bool(const OcrPage&)>& done, const std::string& name) {
    return wait_for_text(display, dir, {w->x, w->y, w->width, w->height}, done, page, name, std::chrono::seconds(90));
  }
};

class ChatFloodE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatFloodE2E, AFullHistoryAndHugeNamesLeaveTheClientAliveShowingTheNewestLine) {
  const std::string renderer = GetParam();
  ChatSession s;
  const std::string failed = s.start({{"QUILLMARSH_RENDERER", renderer}});
  ASSERT_TRUE(failed.empty()) << failed;
  ClientRun& client = *s.client;
  sim::MuxServer* mux = s.mux;
  OcrPage& page = s.page;
  ASSERT_TRUE(client.wait_for_log(renderer == "opengl" ? "GUI drawn with OpenGL" : "GUI drawn on the CPU"))
      << client.log_text();
  auto wait_for_screen = [&](const std::function<bool(const OcrPage&)>& done, const std::string& name) {
    return s.wait_for_screen(done, name);
  };
  const auto shows = shows_text;
  const std::string huge_name(100000, 'N');

  // The window open first: a full history of the longest messages, then one from a huge name.
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen(shows("Quillmarsh chat"), "chat-flood-" + renderer + "-open")) << page.all();
  std::string words;
  for (int i = 0; i < 790; ++i) words += "word ";
  for (int i = 0; i < 1000; ++i) {
    const std::string text = words + "message " + std::to_string(i);
    ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Quillmarsh Support", text)));
  }
  ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from(huge_name, "arrived LONGNAME42")));
  ASSERT_TRUE(wait_for_screen(shows("LONGNAME42"), "chat-flood-" + renderer + "-open-tail"))
      << "the newest line is not in view; read:\n" << page.all() << client.log_text();
  ASSERT_TRUE(client.running()) << client.log_text();

  // Closed while another arrives, then opened again.
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen([](const OcrPage& p) { return !p.line_with("Quillmarsh chat"); },
                              "chat-flood-" + renderer + "-closed"))
      << page.all();
  ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from(huge_name, "arrived SECONDLONG43")));
  ASSERT_TRUE(client.wait_for_log("received chat message")) << client.log_text();
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen(shows("SECONDLONG43"), "chat-flood-" + renderer + "-reopened-tail"))
      << "the newest line is not in view; read:\n" << page.all() << client.log_text();

  // Nothing of the names or texts went to the log, and the client ends normally.
  const std::string log = client.log_text();
  EXPECT_EQ(log.find("NNNNNNNNNN"), std::string::npos);
  EXPECT_EQ(log.find("LONGNAME42"), std::string::npos);
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

INSTANTIATE_TEST_SUITE_P(Renderers, ChatFloodE2E, ::testing::Values("cpu", "opengl"),
                         [](const auto& info) { return info.param; });

// A full history of messages made of line breaks (1,000 of 3,990 each: millions of lines
// laid out) keeps the open window on the newest line, however far it has to follow.
TEST(ChatLineFloodE2E, TheOpenWindowFollowsToTheNewestLine) {
  ChatSession s;
  const std::string failed = s.start();
  ASSERT_TRUE(failed.empty()) << failed;
  ClientRun& client = *s.client;
  OcrPage& page = s.page;
  auto wait_for_screen = [&](const std::function<bool(const OcrPage&)>& done, const std::string& name) {
    return s.wait_for_screen(done, name);
  };
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen(shows_text("Quillmarsh chat"), "chat-line-flood-open")) << page.all();
  // Within the 4,000 characters a message keeps.
  const std::string breaks(3990, '\n');
  for (int i = 0; i < 1000; ++i) {
    const std::string text = breaks + "NEWEST" + std::to_string(i);
    ASSERT_TRUE(s.mux->send_frame(9, sim::chat_message_from("Quillmarsh Support", text)));
  }
  ASSERT_TRUE(wait_for_screen(shows_text("NEWEST999"), "chat-line-flood-tail"))
      << "the newest line is not in view; read:\n" << page.all() << client.log_text();
  ASSERT_TRUE(client.running()) << client.log_text();
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test
