// Characters typed right after a clipboard shortcut, through the real client on an Xvfb
// with a window manager. The Cyrillic letters are bound to keys the client's window layer
// has no key code for (as a key remapped by the user, an on-screen keyboard or an
// auto-type tool gives them): they arrive as text with no key press of their own. Each one
// reaches the field it was typed in: a username pasted with Ctrl+V, then the password
// typed into its field, goes to the broker as typed; in the chat, text typed after Ctrl+C
// is sent whole.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "client/native/testing/x_tools.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_config.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "paste-user";
const std::string kPassword = "\u041f\u0440\u0438\u0432\u0435\u0442";  // Привет

TEST(TypedAfterShortcutE2E, CharactersWithoutKeyPressesAfterCtrlVAndCtrlCAreTyped) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir& dir = bed.dir;
  const TempDir scratch;
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  // Keys at the top of the evdev map, which SDL knows no code for; each letter is the key's
  // only keysym, so xdotool presses it with no Shift.
  ASSERT_TRUE(run_capture({"xmodmap", "-e", "keycode 249 = Cyrillic_PE Cyrillic_PE", "-e",
                           "keycode 250 = Cyrillic_er Cyrillic_er", "-e", "keycode 251 = Cyrillic_i Cyrillic_i", "-e",
                           "keycode 252 = Cyrillic_ve Cyrillic_ve", "-e", "keycode 253 = Cyrillic_ie Cyrillic_ie", "-e",
                           "keycode 254 = Cyrillic_te Cyrillic_te", "-e", "keycode 255 = Cyrillic_ZHE Cyrillic_ZHE"},
                          on_display));

  auto desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"chat"});
  o.answer_pings = true;
  o.channel_services = {desktop};
  sim::SimConfig config;
  config.users = {sim::SimUser{kUser, kPassword}};
  const auto stand_in = simtest::start_sim_with_mux(std::move(o), std::move(config));
  sim::MuxServer* mux = stand_in.mux;

  // Sign-in: the server typed, the username pasted, the password's field clicked and the
  // password typed.
  ClientRun client(display, dir.path(), {}, {{"QUILLMARSH_RENDERER", "cpu"}});
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("stderr.txt"));
  const WindowRect& form = *opened.window;
  const auto fields = field_centres(*opened.shot, form, 100, opened.look.button_top);
  ASSERT_GE(fields.size(), 3u);
  ASSERT_TRUE(client.replace_field_text(form, form.width / 2, fields[0]));
  client.type(stand_in.sim->http_url());
  ASSERT_TRUE(qm::test::xclip_put(display.name(), dir.write("user.txt", kUser), "UTF8_STRING"));
  client.click(form, form.width / 2, fields[1]);
  client.key("ctrl+v");
  client.click(form, form.width / 2, fields[2]);
  client.type(kPassword);
  client.click(form, opened.look.button.start + opened.look.button.length / 2,
               opened.look.button_top + opened.look.button_height / 2);
  std::optional<std::string> body;
  ASSERT_TRUE(eventually([&] { return (body = simtest::body_of(*stand_in.sim, "/v1/auth/login")).has_value(); }, 60s))
      << client.log_text();
  const std::optional<std::string> sent_user = simtest::json_field(*body, "username");
  const std::optional<std::string> sent_password = simtest::json_field(*body, "password");
  EXPECT_EQ(sent_user, kUser);
  ASSERT_EQ(sent_password, kPassword);
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, 60s)) << client.log_text();
  const auto w = wait_for_full_screen(display, form);
  ASSERT_TRUE(w) << "the session window did not cover the display";

  // Chat: "ab", Ctrl+C, then "Жx", sent.
  OcrPage page;
  client.key("ctrl+alt+shift+c");
  ASSERT_TRUE(wait_for_text(display, scratch, {w->x, w->y, w->width, w->height}, shows_text("Type a message"), page,
                            "typed-after-shortcut-chat"))
      << page.all();
  const OcrBox* box = page.line_with("Type a message");
  ASSERT_TRUE(box);
  client.click(*w, box->centre_x() - w->x, box->centre_y() - w->y);
  client.type("ab");
  client.key("ctrl+c");
  client.type("\u0416x");
  client.key("ctrl+Return");
  ASSERT_TRUE(mux->wait_until([&] { return !mux->received_on(9).empty(); }, 30s)) << client.log_text();
  const std::vector<std::uint8_t> payload = mux->received_on(9)[0];
  EXPECT_EQ(simtest::json_field(std::string(payload.begin(), payload.end()), "text"), std::string("ab\u0416x"));

  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test
