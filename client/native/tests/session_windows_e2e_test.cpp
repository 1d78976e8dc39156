// The session's own windows in the real client, on an Xvfb with a window manager, against
// the stand-in (its RFB desktop on channel 1, its chat desk on channel 9): the chat window
// opens with Ctrl+Alt+Shift+C and shows the desk's greeting, a message typed into it
// reaches the stand-in as the exact chat JSON and the desk's answer appears, and the
// longest lines, received and pasted and sent, show their last words; the command
// palette opens with Ctrl+Alt+Shift+P and its buttons act; the diagnostics panel opens
// with Ctrl+Alt+Shift+D and its byte counter follows the traffic; the palette's
// "Disconnect" ends the session.
//
// What the windows show is read back with OCR (tesseract) from screenshots, which the test
// leaves in <build>/Testing/gui-shots/ to look at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "client/core/testing/rfb_bytes.hpp"
#include "client/native/testing/x_tools.hpp"
#include "client/native/testing/child_exec.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_greeting.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

TEST(SessionWindowsE2E, ChatPaletteAndDiagnosticsInALiveSession) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  TempDir dir;
  Openbox wm(display, dir.path());
  write_v1_features_seen(dir.path());

  // The stand-in: a desktop on channel 1, the support desk's greeting and answers on
  // channel 9, chat and file transfer granted.
  auto desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"chat", "file_upload", "file_download"});
  o.channel_services = {desktop};
  sim::add_greeting(o);
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));
  sim::MuxServer* mux = stand_in.mux;

  // Signing in through the window.
  ClientRun client(display, dir.path());
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("stderr.txt"));
  auto& w = opened.window;
  auto& shot = opened.shot;
  const std::string signed_in = client.sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, std::chrono::seconds(60))) << client.log_text();
  // The greeting has reached the chat record before the window is opened.
  ASSERT_TRUE(client.wait_for_log("received chat message", std::chrono::seconds(30))) << client.log_text();
  w = wait_for_full_screen(display, *w);
  ASSERT_TRUE(w) << "the session window did not cover the display";

  OcrPage page;
  // Polls screenshots of the window until `done` holds for what OCR reads in it.
  // The last screenshot is kept under `name` either way.
  auto wait_for_screen = [&](const std::function<bool(const OcrPage&)>& done, const std::string& name) {
    return wait_for_text(display, dir, {w->x, w->y, w->width, w->height}, done, page, name);
  };
  const auto shows = shows_text;

  // Chat: Ctrl+Alt+Shift+C opens the window with the desk's greeting.
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen(
      [](const OcrPage& p) { return p.line_with("Quillmarsh chat") && p.line_with("Welcome to your Quillmarsh"); },
      "windows-chat-open"))
      << "no chat window with the greeting; read:\n" << page.all() << client.log_text();
  EXPECT_TRUE(page.line_with("Quillmarsh Support <support@quillmarsh")) << page.all();

  // A message typed into the field and sent with Ctrl+Enter reaches channel 9 as the
  // exact JSON, and the line and the desk's answer show.
  const OcrBox* field = page.line_with("Type a message");
  ASSERT_TRUE(field) << page.all();
  const int field_x = field->centre_x() - w->x;
  const int field_y = field->centre_y() - w->y;
  client.click(*w, field_x, field_y);
  client.type("  Hello from the window test  ");
  client.key("ctrl+Return");
  ASSERT_TRUE(mux->wait_until([&] { return !mux->received_on(9).empty(); }, std::chrono::seconds(30)))
      << client.log_text();
  {
    const auto sent = mux->received_on(9);
    ASSERT_EQ(sent.size(), 1u);
    const std::string json(sent[0].begin(), sent[0].end());
    EXPECT_TRUE(std::regex_match(
        json, std::regex(R"(\{"type":"chat_message","client_message_id":"native-[1-9][0-9]{12,}",)"
                         R"("text":"Hello from the window test","to":"support@quillmarsh\.example",)"
                         R"("to_display":"Quillmarsh Support","route":"support","sender_role":"client",)"
                         R"("audit_required":true\})")))
        << json;
  }
  ASSERT_TRUE(wait_for_screen(
      [](const OcrPage& p) {
        return p.line_with("to Quillmarsh Support: Hello") && p.line_with("Thanks, we have your");
      },
      "windows-chat-answered"))
      << "the sent line or the answer is missing; read:\n" << page.all();
  EXPECT_EQ(client.log_text().find("Hello from the window test"), std::string::npos) << "chat text stays out of the log";

  // The longest lines, received and sent: 4,000 characters of which all but the last word
  // take two bytes each. The lines are drawn whole, so their last words are in view.
  std::string accents;
  for (int i = 0; i < 3989; ++i) accents += "\u00e9";
  ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Quillmarsh Support", accents + " TAILRECV55")));
  ASSERT_TRUE(wait_for_screen(shows("TAILRECV"), "windows-chat-long-received"))
      << "the end of a long received line is missing; read:\n" << page.all();
  write_text(dir.sub("long.txt"), accents + " TAILSENT55");
  ASSERT_TRUE(qm::test::xclip_put(display.name(), dir.sub("long.txt"), "UTF8_STRING"));
  client.click(*w, field_x, field_y);
  client.key("ctrl+v");
  client.key("ctrl+Return");
  ASSERT_TRUE(mux->wait_until([&] { return mux->received_on(9).size() == 2; }, std::chrono::seconds(30)))
      << client.log_text();
  {
    const auto sent = mux->received_on(9).back();
    EXPECT_NE(std::string(sent.begin(), sent.end()).find("\"text\":\"" + accents + " TAILSENT55\""), std::string::npos);
  }
  ASSERT_TRUE(wait_for_screen(shows("TAILSENT"), "windows-chat-long-sent"))
      << "the end of a long sent line is missing; read:\n" << page.all();

  // Ctrl+Alt+Shift+C again closes it; the palette's "Chat" button opens it again.
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen([](const OcrPage& p) { return !p.line_with("Contacts") && !p.line_with("Thanks, we"); },
                              "windows-chat-closed"))
      << page.all();

  // The palette: Ctrl+Alt+Shift+P, then its buttons.
  client.key("ctrl+alt+shift+p");
  ASSERT_TRUE(wait_for_screen(
      [](const OcrPage& p) { return p.line_with("Workspace actions") && p.line_with("Session features"); },
      "windows-palette"))
      << "no command palette; read:\n" << page.all();
  // The buttons sit in the rows between the palette's line "Hidden controls ..." and
  // "Session features", as read on the latest screenshot.
  auto palette_button = [&](const std::string& word) -> std::optional<std::pair<int, int>> {
    const OcrBox* actions = page.line_with("Hidden controls");
    const OcrBox* features = page.line_with("Session features");
    if (!actions || !features) return std::nullopt;
    for (const auto& x : page.words) {
      if (x.text == word && x.y > actions->y + actions->height && x.y < features->y) {
        return std::pair{x.centre_x() - w->x, x.centre_y() - w->y};
      }
    }
    return std::nullopt;
  };
  const auto history = palette_button("Transfer");
  ASSERT_TRUE(history) << page.all();
  client.click(*w, history->first, history->second);
  ASSERT_TRUE(wait_for_screen(
      [](const OcrPage& p) { return p.line_with("File transfers") && p.line_with("Workspace actions"); },
      "windows-palette-transfers"))
      << "\"Transfer history\" did not show the transfers drawer; read:\n" << page.all();
  const auto chat = palette_button("Chat");
  ASSERT_TRUE(chat) << page.all();
  client.click(*w, chat->first, chat->second);
  ASSERT_TRUE(wait_for_screen(shows("Thanks, we have your"), "windows-palette-chat"))
      << "\"Chat\" did not open the chat window; read:\n" << page.all();

  // Diagnostics: Ctrl+Alt+Shift+D. The stand-in's desktop sends no pictures of its own
  // (only, at the start, an update of its size): one 128 x 128 raw update on channel 1
  // moves the bytes received and the frame count by one.
  client.key("ctrl+alt+shift+d");
  std::string received_before;
  std::string frames_after;
  ASSERT_TRUE(wait_for_screen(
      [&](const OcrPage& p) {
        auto v = p.row_value("Mux remote->local");
        auto frames = p.row_value("RFB frames");
        if (!v || v->empty() || !frames || !p.line_with("Metadata-only support snapshot")) return false;
        unsigned long count = 0;
        const auto [end, ec] = std::from_chars(frames->data(), frames->data() + frames->size(), count);
        if (ec != std::errc() || end != frames->data() + frames->size()) return false;
        received_before = *v;
        frames_after = std::to_string(count + 1);
        return true;
      },
      "windows-diagnostics"))
      << "no diagnostics panel; read:\n" << page.all();
  {
    using namespace rfb::testing;
    const Bytes update = update_header(1) + raw_rect(0, 600, 128, 128, 0x2f, 0x83, 0xb7);
    ASSERT_TRUE(mux->send_frame(1, update));
  }
  ASSERT_TRUE(wait_for_screen(
      [&](const OcrPage& p) {
        auto v = p.row_value("Mux remote->local");
        auto frames = p.row_value("RFB frames");
        return v && *v != received_before && frames == frames_after;
      },
      "windows-diagnostics-moved"))
      << "\"Mux remote->local\" stayed at " << received_before << " or the frames did not come to " << frames_after
      << "; read:\n" << page.all();

  // Ctrl+Alt+Shift+D again closes the panel, which lay over the palette; the palette's
  // "Disconnect" ends the session: the signed-out screen.
  client.key("ctrl+alt+shift+d");
  ASSERT_TRUE(wait_for_screen(
      [](const OcrPage& p) {
        return !p.line_with("Metadata-only") && p.line_with("Hidden controls") && p.line_with("Session features");
      },
      "windows-before-disconnect"))
      << page.all();
  const auto disconnect = palette_button("Disconnect");
  ASSERT_TRUE(disconnect) << page.all();
  client.click(*w, disconnect->first, disconnect->second);
  ASSERT_TRUE(eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    if (!g || g->width == 1280) return false;
    shot = Screenshot::take(display, shot_path("windows-ended"));
    return shot && look_at(*shot, *g).kind == ScreenKind::EndedSignedOut;
  })) << "no signed-out screen: " << shot_path("windows-ended");
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
}

}  // namespace
}  // namespace qm::native::test
