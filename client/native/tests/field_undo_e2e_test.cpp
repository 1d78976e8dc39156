// Undo, redo, cut and copy in fields of the real client, on an Xvfb with a window manager.
// In the chat box: "a🌀b" typed, Left, Backspace; the workspace then sends four lines of
// 3,500 new characters past U+FFFF each, more than the stand-in table holds, so the
// stand-in the deleted emoji had is lent to another character; Ctrl+Z brings back the
// emoji itself, which the clipboard (xclip) and the chat channel get byte for byte. In the
// sign-in form: a username of 7,000 distinct characters past U+FFFF, edited and brought
// back, cut and pasted, and an emoji password's last emoji deleted and brought back, reach
// the clipboard and the broker's login body as the user had them.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/core/base/utf8.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "client/native/testing/x_tools.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_chat.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

TEST(FieldUndoE2E, UndoBringsBackTheDeletedEmojiAfterItsStandInWasLentAgain) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir scratch;
  // The emoji gets a key of its own before the client starts (xdotool would bind one for
  // the press alone, which a client may look up too late).
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  ASSERT_TRUE(run_capture({"xmodmap", "-e", "keycode 250 = U1F300"}, on_display));

  const simtest::ChatDesk desk = simtest::start_chat_desk();
  sim::MuxServer* mux = desk.stand_in.mux;
  ClientRun client(display, bed.dir.path(), {}, {});
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, desk.stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(mux->wait_until([&] { return desk.desktop->sessions() == 1; }, 60s)) << client.log_text();
  const auto w = wait_for_full_screen(display, *opened.window);
  ASSERT_TRUE(w) << "the session window did not cover the display";

  OcrPage page;
  auto wait_for_screen = [&](const std::function<bool(const OcrPage&)>& done, const std::string& name) {
    return wait_for_text(display, scratch, {w->x, w->y, w->width, w->height}, done, page, name);
  };
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_screen(shows_text("Type a message"), "field-undo-chat-open")) << page.all();
  const OcrBox* field = page.line_with("Type a message");
  ASSERT_TRUE(field);
  client.click(*w, field->centre_x() - w->x, field->centre_y() - w->y);

  const std::string typed = "a\U0001F300b";
  client.type(typed);
  client.key("Left");
  client.key("BackSpace");
  // The emoji has left the box before any line arrives.
  auto clipboard = [&] { return run_capture({"xclip", "-selection", "clipboard", "-o"}, on_display); };
  client.key("ctrl+a");
  client.key("ctrl+c");
  ASSERT_TRUE(eventually([&] { return clipboard() == std::string("ab"); }))
      << "the box holds " << clipboard().value_or("nothing");

  for (const char32_t first : {0x20000, 0x21000, 0x22000, 0x23000}) {
    std::string line;
    for (char32_t c = first; c < first + 3500; ++c) append_utf8(line, c);
    if (first == 0x23000) line += " lastline";
    ASSERT_TRUE(mux->send_frame(9, sim::chat_message_from("Desk", line)));
  }
  // Every line is laid out (its characters lent stand-ins) once the last one shows.
  ASSERT_TRUE(wait_for_screen(shows_text("lastline"), "field-undo-lines")) << page.all();

  client.key("ctrl+z");
  client.key("ctrl+a");
  client.key("ctrl+c");
  EXPECT_TRUE(eventually([&] { return clipboard() == typed; }))
      << "the clipboard holds " << simtest::code_points(clipboard().value_or(""));
  client.key("ctrl+Return");
  ASSERT_TRUE(mux->wait_until([&] { return !mux->received_on(9).empty(); }, 30s)) << client.log_text();
  const std::vector<std::uint8_t> payload = mux->received_on(9)[0];
  const std::string sent = simtest::json_field(std::string(payload.begin(), payload.end()), "text").value_or("");
  EXPECT_EQ(sent, typed);
  std::printf("after Ctrl+Z the clipboard got %s and the chat channel %s\n",
              simtest::code_points(clipboard().value_or("")).c_str(), simtest::code_points(sent).c_str());
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

TEST(FieldUndoE2E, AUsernameOfMoreDistinctCharactersThanStandInsUndoesCutsAndPastesItsOwn) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir& dir = bed.dir;
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  ASSERT_TRUE(run_capture({"xmodmap", "-e", "keycode 250 = U1FA70", "-e", "keycode 251 = U1FA71"}, on_display));
  std::string flood;
  for (char32_t c = 0x20000; c < 0x20000 + 7000; ++c) append_utf8(flood, c);
  const std::string password = "pw\U0001FA70\U0001FA71";
  sim::SimConfig config;
  config.users = {sim::SimUser{flood, password}};
  const auto sim = simtest::start_sim(std::move(config));

  ClientRun client(display, dir.path(), {}, {});
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("stderr.txt"));
  const WindowRect& form = *opened.window;
  const auto fields = field_centres(*opened.shot, form, 100, opened.look.button_top);
  ASSERT_GE(fields.size(), 3u);
  ASSERT_TRUE(client.replace_field_text(form, form.width / 2, fields[0]));
  client.type(sim->http_url());

  auto clipboard = [&] { return run_capture({"xclip", "-selection", "clipboard", "-o"}, on_display).value_or(""); };
  auto put = [&](const std::string& text) {
    return qm::test::xclip_put(display.name(), dir.write("clipboard.txt", text), "UTF8_STRING") &&
           eventually([&] { return clipboard() == text; });
  };
  // What the field holds, as Ctrl+A Ctrl+C puts it on the clipboard.
  auto held = [&] {
    if (!put("-")) return std::string("(xclip failed)");
    client.key("ctrl+a");
    client.key("ctrl+c");
    if (!eventually([&] { return clipboard() != "-"; })) return std::string("(nothing copied)");
    return clipboard();
  };
  ASSERT_TRUE(put(flood));
  client.click(form, form.width / 2, fields[1]);
  client.key("ctrl+v");
  ASSERT_TRUE(eventually([&] { return held() == flood; })) << "the paste: " << simtest::told(held(), flood);

  for (const std::vector<std::string>& keys : {std::vector<std::string>{"End", "BackSpace", "ctrl+z"},
                                               std::vector<std::string>{"Home", "Delete", "ctrl+z"}}) {
    for (const std::string& k : keys) client.key(k);
    const std::string now = held();
    EXPECT_TRUE(now == flood) << keys[0] << " " << keys[1] << " Ctrl+Z: " << simtest::told(now, flood);
    std::printf("%s %s Ctrl+Z: Username holds %s\n", keys[0].c_str(), keys[1].c_str(),
                simtest::told(now, flood).c_str());
  }
  ASSERT_TRUE(put("-"));
  client.key("ctrl+a");
  client.key("ctrl+x");
  EXPECT_TRUE(eventually([&] { return clipboard() == flood; })) << "Ctrl+X: " << simtest::told(clipboard(), flood);
  std::printf("Ctrl+A Ctrl+X: the clipboard (xclip) got %s\n", simtest::told(clipboard(), flood).c_str());
  client.key("ctrl+v");

  client.click(form, form.width / 2, fields[2]);
  client.type(password);
  client.key("BackSpace");
  client.key("ctrl+z");
  client.click(form, opened.look.button.start + opened.look.button.length / 2,
               opened.look.button_top + opened.look.button_height / 2);
  std::optional<std::string> body;
  ASSERT_TRUE(eventually([&] { return (body = simtest::body_of(*sim, "/v1/auth/login")).has_value(); }, 60s))
      << client.log_text();
  const std::optional<std::string> sent_user = simtest::json_field(*body, "username");
  const std::optional<std::string> sent_password = simtest::json_field(*body, "password");
  ASSERT_TRUE(sent_user.has_value() && sent_password.has_value()) << "no login body";
  EXPECT_TRUE(*sent_user == flood) << simtest::told(*sent_user, flood);
  EXPECT_EQ(*sent_password, password);
  std::printf("the broker's login body: username %s; password %s\n", simtest::told(*sent_user, flood).c_str(),
              simtest::code_points(*sent_password).c_str());
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test
