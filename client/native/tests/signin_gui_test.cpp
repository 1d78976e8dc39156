// The sign-in form driven with xdotool in the real window: its checks, and a typed
// request that reaches the connect-request watcher, which starts exactly one connect
// task for it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

TEST(SignInGui, ATypedRequestIsTrimmedAndStartsExactlyOneConnectTask) {
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  TempDir dir;
  write_v1_features_seen(dir.path());
  SilentBroker broker;
  ClientRun client(display, dir.path());
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("stderr.txt"));
  auto& w = opened.window;
  auto& shot = opened.shot;
  const ScreenLook& look = opened.look;
  const int button_x = look.button.start + look.button.length / 2;
  const int button_y = look.button_top + look.button_height / 2;
  const int below_button = look.button_top + look.button_height + 2;

  // Connect with an empty username: the check's error line, in #a13b2a (its anti-aliased
  // strokes close to it), under the button.
  client.click(*w, button_x, button_y);
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display, shot_path("signin-error"));
    return shot && count_colour(*shot, *w, 80, below_button, 440, below_button + 30, kAlert, 45) > 30;
  })) << "no error line: " << shot_path("signin-error");
  EXPECT_EQ(client.log_text().find("client connect requested"), std::string::npos);

  auto fields = field_centres(*shot, *w, 200, look.button_top);
  ASSERT_GE(fields.size(), 3u) << "server, username and password fields";
  const std::string server = "http://127.0.0.1:" + std::to_string(broker.port());

  ASSERT_TRUE(client.replace_field_text(*w, 260, fields[0])) << "the server field's text was not selected";
  client.type("  " + server + "  ");
  client.click(*w, 260, fields[1]);
  client.type("  alice  ");
  client.click(*w, 260, fields[2]);
  client.type("s3cret pw");
  client.click(*w, button_x, button_y);

  ASSERT_TRUE(client.wait_for_log("client connect requested")) << client.log_text();
  std::string log = client.log_text();
  EXPECT_NE(log.find("client connect requested broker_url=\"" + server + "\" username=\"alice\" saved_login=false "
                     "qel_endpoint=None"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the password never reaches the log";

  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display, shot_path("connecting"));
    return shot && look_at(*shot, *w).kind == ScreenKind::Connecting;
  })) << "screenshot: " << shot_path("connecting");

  // The request reaches the broker, which stays silent.
  EXPECT_TRUE(eventually([&] { return broker.connections() >= 1; })) << "the connect task never reached the broker";

  // Closing the window cancels the waiting task with the runtime and ends cleanly.
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
  // The request stayed in place for the whole run: the watcher started nothing more.
  EXPECT_EQ(occurrences(client.log_text(), "client connect requested"), 1u);
}

}  // namespace
}  // namespace qm::native::test
