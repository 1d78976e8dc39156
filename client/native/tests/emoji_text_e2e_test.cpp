// Emoji and other characters past U+FFFF through the real client, on an Xvfb with a window
// manager: a username and a password holding emoji, typed into the sign-in form, reach the
// stand-in's broker byte for byte (it compares bytes: a password that differs only in its
// emoji is refused); in the session's chat, a message typed, one pasted and a field's text
// copied keep every character, and the lines show the emoji with glyphs of their own.
//
// The client and pango-view draw with the fonts this test names (DejaVu Sans and Symbola)
// through a fontconfig file of its own. Which text a chat line shows is told by its shapes
// (text_match.hpp): the text sent must be the most alike, ahead of the same text with its
// emoji drawn as U+FFFD and with its emoji swapped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/core/base/utf8.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/own_fonts.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/text_match.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "client/native/testing/x_tools.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_greeting.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "an\U0001F600na";
const std::string kPassword = "pass\U0001F600word";
const std::string kOtherPassword = "pass\U0001F60Eword";  // differs in its emoji alone
const std::string kTyped = "\U0001F44D ok \U0001F600";

// The chat JSON's text field as sent, or empty.
std::string sent_text(const std::vector<std::uint8_t>& payload) {
  const std::string json(payload.begin(), payload.end());
  const std::string key = "\"text\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const std::size_t end = json.find("\",\"", at + key.size());
  return end == std::string::npos ? std::string() : json.substr(at + key.size(), end - at - key.size());
}

// `s` with every character past U+FFFF as U+FFFD: what the toolkit alone would draw.
std::string replaced(const std::string& s) {
  std::string out;
  for (char32_t c : utf8::decode_all(s)) append_utf8(out, c > 0xFFFF ? utf8::kReplacement : c);
  return out;
}

struct FontsPinned {
  explicit FontsPinned(const std::string& file) { ::setenv("FONTCONFIG_FILE", file.c_str(), 1); }
  ~FontsPinned() { ::unsetenv("FONTCONFIG_FILE"); }
};

TEST(EmojiTextE2E, EmojiInSignInAndChatAreKeptSentAndDrawn) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir& dir = bed.dir;
  const TempDir scratch;
  const OwnFonts own = write_own_fonts(scratch, {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", kSymbola});
  ASSERT_TRUE(own.missing.empty()) << own.missing << " is missing (scripts/install-deps installs it)";
  const FontsPinned pinned(own.config_file);  // for pango-view
  const std::map<std::string, std::string> env{{"FONTCONFIG_FILE", own.config_file}};

  // xdotool types a character the keyboard lacks by binding it to a spare key for that one
  // press, and a client may look the key up before or after the binding: the emoji typed
  // get keys of their own before the client starts.
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  ASSERT_TRUE(run_capture({"xmodmap", "-e", "keycode 250 = U1F600", "-e", "keycode 251 = U1F44D"}, on_display));

  auto desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"chat"});
  o.answer_pings = true;
  o.channel_services = {desktop};
  sim::add_greeting(o);
  sim::SimConfig config;
  config.users = {sim::SimUser{kUser, kPassword}};
  const auto stand_in = simtest::start_sim_with_mux(std::move(o), std::move(config));
  sim::MuxServer* mux = stand_in.mux;
  const std::string url = stand_in.sim->http_url();

  // The password with another emoji is refused; the username reached the broker whole.
  {
    ClientRun client(display, dir.path(), {}, env);
    OpenedWindow opened = client.open_at_sign_in();
    ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("stderr.txt"));
    const std::string failed = client.sign_in(opened, url, kUser, kOtherPassword);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(client.wait_for_log("login rejected: invalid credentials", 60s)) << client.log_text();
    EXPECT_NE(client.log_text().find("username=\"" + kUser + "\""), std::string::npos) << client.log_text();
    EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
  }

  ClientRun client(display, dir.path(), {}, env);
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, url, kUser, kPassword);
  ASSERT_TRUE(failed.empty()) << failed;
  auto& w = opened.window;
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, 60s)) << client.log_text();
  ASSERT_TRUE(client.wait_for_log("received chat message", 30s)) << client.log_text();
  w = wait_for_full_screen(display, *w);
  ASSERT_TRUE(w) << "the session window did not cover the display";

  OcrPage page;
  auto wait_for_screen = [&](const std::function<bool(const OcrPage&)>& done, const std::string& name) {
    return wait_for_text(display, scratch, {w->x, w->y, w->width, w->height}, done, page, name);
  };
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen(shows_text("Type a message"), "emoji-chat-open")) << page.all();
  const OcrBox* field = page.line_with("Type a message");
  ASSERT_TRUE(field);
  const int field_x = field->centre_x() - w->x, field_y = field->centre_y() - w->y;

  // Typed and sent.
  client.click(*w, field_x, field_y);
  client.type(kTyped);
  client.key("ctrl+Return");
  ASSERT_TRUE(mux->wait_until([&] { return mux->received_on(9).size() == 1; }, 30s)) << client.log_text();
  EXPECT_EQ(sent_text(mux->received_on(9)[0]), kTyped);

  // Pasted (beside a private-use character, which no emoji may be taken for), more typed,
  // the whole copied back to the clipboard, then sent.
  const std::string pasted = "pasted \U0001F60E\uE000";
  const std::string whole = pasted + " and \U0001F600";
  write_text(dir.sub("paste.txt"), pasted);
  ASSERT_TRUE(qm::test::xclip_put(display.name(), dir.sub("paste.txt"), "UTF8_STRING"));
  auto clipboard = [&] { return run_capture({"xclip", "-selection", "clipboard", "-o"}, on_display); };
  ASSERT_TRUE(eventually([&] { return clipboard() == pasted; }));
  client.click(*w, field_x, field_y);
  client.key("ctrl+v");
  client.type(" and \U0001F600");
  client.key("ctrl+a");
  client.key("ctrl+c");
  EXPECT_TRUE(eventually([&] { return clipboard() == whole; })) << "the clipboard holds " << clipboard().value_or("nothing");
  client.key("ctrl+Return");
  ASSERT_TRUE(mux->wait_until([&] { return mux->received_on(9).size() == 2; }, 30s)) << client.log_text();
  EXPECT_EQ(sent_text(mux->received_on(9)[1]), whole);

  // Drawn: a line from the desk shows its emoji, each with its own glyph.
  ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Desk", kTyped)));
  const std::string line = "Desk: " + kTyped;
  std::vector<InkImage> candidates;
  for (const std::string& t : {line, replaced(line), std::string("Desk: \U0001F600 ok \U0001F44D")}) {
    auto ink = pango_ink(t, "DejaVu Sans 48px", scratch);
    ASSERT_TRUE(ink) << "pango-view could not draw " << t;
    candidates.push_back(std::move(*ink));
  }
  const std::string shot = scratch.sub("wait-for-text.png");  // wait_for_text's latest screenshot
  TextMatch match;
  EXPECT_TRUE(wait_for_screen(
      [&](const OcrPage& p) {
        const OcrBox* desk = nullptr;
        for (const OcrBox& word : p.words) {
          if (word.text.rfind("Desk", 0) == 0) desk = &word;
        }
        if (!desk) return false;
        const auto ink = screen_ink(shot, {desk->x - 3, desk->y - 4, 160, desk->height + 8}, scratch);
        if (!ink) return false;
        match = best_match(*ink, candidates);
        return match.best == 0 && match.score >= 0.5;
      },
      "emoji-chat-drawn"))
      << "the desk's line reads as candidate " << match.best << " at " << match.score << " (next " << match.runner_up
      << "); OCR:\n" << page.all();

  const std::string log = client.log_text();
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password never reaches the log";
  EXPECT_EQ(log.find(kTyped), std::string::npos) << "chat text stays out of the log";
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test
