// The account steps in the real window, driven with xdotool against the stand-in on
// loopback: a sign-in that needs a two-factor code (a wrong one first, then the right
// one) and a forced password change, each up to the workspace session request that the
// new bearer makes. Screenshots of each screen land in Testing/gui-shots.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/sim_account.hpp"
#include "server/workspace-sim/sim_broker.hpp"
#include "server/workspace-sim/sim_services.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

// The primary button: the first row below the header (which spans the whole window) with
// a deep run at least 350 wide.
struct Button {
  int x = 0, top = -1, bottom = -1;
};
Button primary_button(const Screenshot& shot, const WindowRect& w) {
  Button b;
  for (int y = 50; y < w.height; ++y) {
    auto runs = row_runs(shot, w, y, kDeep, 6);
    if (runs.empty() || runs[0].length < 350 || runs[0].length >= w.width - 40) continue;
    b.top = y;
    b.x = runs[0].start + runs[0].length / 2;
    // The label splits the rows it crosses, so the height comes from a column left of it.
    b.bottom = y + 1;
    while (b.bottom < w.height && near(shot.at(w.x + runs[0].start + 4, w.y + b.bottom), kDeep, 6)) ++b.bottom;
    break;
  }
  return b;
}

// A horizontal scroll bar along the bottom of the form's scrolling area (which ends at the
// panel's margin of 48): its track or its grab across many columns.
bool horizontal_scroll_bar(const Screenshot& shot, const WindowRect& w) {
  for (int y = w.height - 70; y < w.height - 40; ++y) {
    for (Rgb colour : {kTint, kLine}) {
      const auto runs = row_runs(shot, w, y, colour, 4);
      if (!runs.empty() && runs[0].length >= 100) return true;
    }
  }
  return false;
}

struct Stage {
  std::vector<int> fields;
  Button button;
};

// Waits until the screen shows exactly `fields` fields above a primary button.
std::optional<Stage> wait_for_form(const XvfbDisplay& display, const WindowRect& w, std::size_t fields,
                                   const std::string& shot, int from = 60) {
  std::optional<Stage> out;
  std::size_t seen = 0;
  const bool found = eventually([&] {
    auto s = Screenshot::take(display, shot_path(shot));
    if (!s) return false;
    Stage st;
    st.button = primary_button(*s, w);
    if (st.button.top < 0) return false;
    st.fields = field_centres(*s, w, from, st.button.top);
    seen = st.fields.size();
    if (st.fields.size() != fields) return false;
    out = st;
    return true;
  });
  if (!found) std::cerr << shot << ": " << seen << " fields seen, " << fields << " wanted\n";
  return out;
}

class AccountGui : public ::testing::Test {
 protected:
  void SetUp() override { start_sim({}); }

  void start_sim(const sim::StandaloneOptions& options, const std::string& recommended_version = "1.0.2") {
    sim::SimConfig c;
    for (auto& u : sim::account_demo_users()) c.users.push_back(u);
    c.recommended_version = recommended_version;
    c.release_url = "https://downloads.quillmarsh.example/client";
    sim_.reset();
    sim_ = std::make_unique<sim::WorkspaceSim>(c);
    sim::add_default_services(*sim_, options);
    sim_->start();
    write_v1_features_seen(dir_.path());
  }

  // Opens the client at its sign-in form, fills it in and presses Connect: the window, or
  // nothing with the reason in `failure_`.
  std::optional<WindowRect> sign_in(ClientRun& client, const std::string& user, const std::string& password) {
    OpenedWindow opened = client.open_at_sign_in(shot_path("account-signin"));
    failure_ = opened.ok() ? client.sign_in(opened, sim_->http_url(), user, password)
                           : opened.failure() + "\n" + read_text(dir_.sub("stderr.txt"));
    return failure_.empty() ? opened.window : std::nullopt;
  }

  // Signs `user` in and waits for the step the client logs as `stage` to show its form of
  // `fields` fields (screenshots saved as `shot`): the window and the form, or nothing
  // with the reason in `failure_`.
  struct Step {
    std::optional<WindowRect> w;
    std::optional<Stage> form;
  };
  std::optional<Step> step_form(ClientRun& client, const std::string& user, const std::string& password,
                                const std::string& stage, std::size_t fields, const std::string& shot) {
    auto w = sign_in(client, user, password);
    if (!w) return std::nullopt;
    if (!client.wait_for_log(stage)) {
      failure_ = "the log never said \"" + stage + "\":\n" + client.log_text();
      return std::nullopt;
    }
    auto form = wait_for_form(display_, *w, fields, shot);
    if (!form) {
      failure_ = "no form of " + std::to_string(fields) + " fields: " + shot_path(shot);
      return std::nullopt;
    }
    return Step{w, form};
  }

  // Types `texts` into the form's fields in turn and presses its button.
  static void fill_and_press(ClientRun& client, const WindowRect& w, const Stage& form,
                             const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      client.click(w, 260, form.fields[i]);
      client.type(texts[i]);
    }
    client.click(w, form.button.x, (form.button.top + form.button.bottom) / 2);
  }

  // True once the stand-in has been asked for a workspace session with a bearer.
  bool session_requested() {
    for (const auto& r : sim_->broker().requests()) {
      if (r.path() == "/v1/sessions" && r.header("Authorization").value_or("").rfind("Bearer brr-", 0) == 0) return true;
    }
    return false;
  }

  XvfbDisplay display_;
  TempDir dir_;
  std::string failure_;
  std::unique_ptr<sim::WorkspaceSim> sim_;
};

TEST_F(AccountGui, TwoFactorWrongThenRightCodeReachesTheWorkspace) {
  ASSERT_TRUE(display_.ok());
  ClientRun client(display_, dir_.path());
  auto at = step_form(client, "totp-demo", "demo-password", "login requires two-factor challenge", 1, "account-two-factor");
  ASSERT_TRUE(at) << failure_;
  auto& [w, form] = *at;
  const int button_y = (form->button.top + form->button.bottom) / 2;
  fill_and_press(client, *w, *form, {"00a0 00-0"});  // the field keeps only the digits
  ASSERT_TRUE(eventually([&] { return sim_->broker().refused_codes("totp-demo") == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto s = Screenshot::take(display_, shot_path("account-two-factor-refused"));
    return s && count_colour(*s, *w, 80, form->button.bottom, w->width - 80, form->button.bottom + 40, kAlert, 45) > 30;
  })) << "no error line: " << shot_path("account-two-factor-refused") << " button " << form->button.top << ".."
      << form->button.bottom << " window " << w->x << "," << w->y << " " << w->width << "x" << w->height << " alert pixels "
      << [&] {
           auto s = Screenshot::take(display_);
           return s ? count_colour(*s, *w, 0, 0, w->width, w->height, kAlert, 45) : -1;
         }();
  bool sent_digits_only = false;
  for (const auto& r : sim_->broker().requests()) {
    if (r.path() == "/v1/auth/login/totp") sent_digits_only = r.body.find("\"code\":\"000000\"") != std::string::npos;
  }
  EXPECT_TRUE(sent_digits_only);

  client.click(*w, 260, form->fields[0]);
  client.type("123456");
  client.click(*w, form->button.x, button_y);
  ASSERT_TRUE(eventually([&] { return session_requested(); })) << client.log_text();
  Screenshot::take(display_, shot_path("account-two-factor-done"));
  const std::string log = client.log_text();
  EXPECT_EQ(log.find("123456"), std::string::npos) << "codes never reach the log";
  EXPECT_EQ(log.find("demo-password"), std::string::npos);
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(AccountGui, ForcedPasswordChangeThenTheNewPasswordWorks) {
  ASSERT_TRUE(display_.ok());
  ClientRun client(display_, dir_.path());
  auto at = step_form(client, "change-demo", "temporary-password", "login requires password change", 2,
                      "account-password-change");
  ASSERT_TRUE(at) << failure_;
  auto& [w, form] = *at;
  fill_and_press(client, *w, *form, {"fresh-password-1", "fresh-password-1"});
  ASSERT_TRUE(eventually([&] { return session_requested(); })) << client.log_text();
  EXPECT_EQ(sim_->broker().user("change-demo")->password, "fresh-password-1");
  bool exact = false;
  for (const auto& r : sim_->broker().requests()) {
    if (r.path() == "/v1/auth/login/change-password") {
      exact = r.body.rfind("{\"challenge\":\"chl-", 0) == 0 &&
              r.body.find("\",\"new_password\":\"fresh-password-1\"}") != std::string::npos;
    }
  }
  EXPECT_TRUE(exact);
  EXPECT_EQ(client.log_text().find("fresh-password-1"), std::string::npos);
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

// Counts the requests the stand-in received on `path`.
std::size_t requests_on(sim::WorkspaceSim& s, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : s.broker().requests()) n += r.path() == path ? 1 : 0;
  return n;
}

TEST_F(AccountGui, ResetThroughTheQuestionsThenSignInWithTheNewPassword) {
  ASSERT_TRUE(display_.ok());
  ClientRun client(display_, dir_.path());
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir_.sub("stderr.txt"));
  auto& w = opened.window;

  auto signin = wait_for_form(display_, *w, 4, "account-reset-signin");
  ASSERT_TRUE(signin);
  // "Forgot password?" sits centred just under the Connect button.
  client.click(*w, signin->button.x, signin->button.bottom + 20);
  auto find = wait_for_form(display_, *w, 2, "account-reset-find");
  ASSERT_TRUE(find) << shot_path("account-reset-find");
  ASSERT_TRUE(client.replace_field_text(*w, 260, find->fields[0])) << "the server field's text was not selected";
  client.type(sim_->http_url());
  client.click(*w, 260, find->fields[1]);
  client.key("ctrl+a");
  client.type("  reset-demo ");
  client.click(*w, find->button.x, (find->button.top + find->button.bottom) / 2);
  ASSERT_TRUE(eventually([&] { return requests_on(*sim_, "/v1/auth/password-reset/questions") == 1; }));
  bool trimmed = false;
  for (const auto& r : sim_->broker().requests()) {
    if (r.path() == "/v1/auth/password-reset/questions") {
      trimmed = r.body == R"({"username":"reset-demo","client_id":"quillmarsh-native"})";
    }
  }
  EXPECT_TRUE(trimmed);

  // The button is drawn faded while a task runs, so a form found now is the next step.
  auto answers = wait_for_form(display_, *w, 2, "account-reset-answers");
  ASSERT_TRUE(answers) << shot_path("account-reset-answers");
  client.click(*w, 260, answers->fields[0]);
  client.type(" rex ");
  client.click(*w, 260, answers->fields[1]);
  client.type("elm");
  client.click(*w, answers->button.x, (answers->button.top + answers->button.bottom) / 2);
  ASSERT_TRUE(eventually([&] { return requests_on(*sim_, "/v1/auth/password-reset/verify") == 1; }));

  auto fresh = wait_for_form(display_, *w, 2, "account-reset-new-password");
  ASSERT_TRUE(fresh) << shot_path("account-reset-new-password");
  client.click(*w, 260, fresh->fields[0]);
  client.type("a-long-new-password");
  client.click(*w, 260, fresh->fields[1]);
  client.type("a-long-new-password");
  client.click(*w, fresh->button.x, (fresh->button.top + fresh->button.bottom) / 2);
  ASSERT_TRUE(eventually([&] { return sim_->broker().user("reset-demo")->password == "a-long-new-password"; }));

  // Back on the sign-in screen with the server and username of the reset. A click on the
  // bare panel takes the focus out of any field, whose outline would hide it otherwise.
  client.click(*w, 10, w->height - 10);
  auto again = wait_for_form(display_, *w, 4, "account-reset-signed-out");
  ASSERT_TRUE(again) << shot_path("account-reset-signed-out");
  client.click(*w, 260, again->fields[2]);
  client.type("a-long-new-password");
  client.click(*w, again->button.x, (again->button.top + again->button.bottom) / 2);
  ASSERT_TRUE(eventually([&] { return session_requested(); })) << client.log_text();
  const std::string log = client.log_text();
  EXPECT_EQ(log.find("a-long-new-password"), std::string::npos);
  EXPECT_EQ(log.find("rex"), std::string::npos);
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(AccountGui, AdminPasskeyOpensTheConsoleAndLeadsBack) {
  ASSERT_TRUE(display_.ok());
  // A stand-in for the desktop's opener that records the address it was given.
  const std::string bin = dir_.sub("bin");
  std::filesystem::create_directories(bin);
  const std::string opened = dir_.sub("opened.txt");
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << "'\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ClientRun client(display_, dir_.path(), {}, {{"PATH", bin + ":" + std::string(path ? path : "/usr/bin:/bin")}});
  auto w = sign_in(client, "admin-demo", "demo-password");
  ASSERT_TRUE(w) << failure_;
  ASSERT_TRUE(client.wait_for_log("login requires admin passkey")) << client.log_text();

  auto screen = wait_for_form(display_, *w, 0, "account-admin-passkey");
  ASSERT_TRUE(screen) << shot_path("account-admin-passkey");
  client.click(*w, screen->button.x, (screen->button.top + screen->button.bottom) / 2);
  ASSERT_TRUE(eventually([&] { return read_text(opened) == "https://admin.quillmarsh.example/"; }))
      << read_text(opened);

  // "Back to login" is the plain button under it: the sign-in form comes back.
  client.click(*w, screen->button.x, screen->button.bottom + 20);
  client.click(*w, 10, w->height - 10);
  ASSERT_TRUE(wait_for_form(display_, *w, 4, "account-admin-back")) << shot_path("account-admin-back");
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(AccountGui, AccountSetupWindowInALiveSessionChangesThePassword) {
  ASSERT_TRUE(display_.ok());
  qm::testing::Xvnc xvnc(800, 600);
  ASSERT_TRUE(xvnc.ok());
  sim::StandaloneOptions options;
  options.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc.port());
  start_sim(options, "9.9.9");  // newer than this client: the update notice shows too
  // A window manager, so the session's full-screen window is real.
  Openbox wm(display_, dir_.path());
  ASSERT_TRUE(wm.ok());

  ClientRun client(display_, dir_.path());
  auto w = sign_in(client, "setup-demo", "demo-password");
  ASSERT_TRUE(w) << failure_;
  ASSERT_TRUE(client.wait_for_log("login accepted with mandatory in-workspace onboarding")) << client.log_text();

  // The window's password form over the dimmed full-screen session, with the notice band
  // above it.
  ASSERT_TRUE(eventually([&] {
    w = client.wait_for_window();
    return w && w->width > 900;
  })) << "the session window goes full screen";
  // (Fields are looked for below the window's title bar and heading, whose lines would count.)
  auto form = wait_for_form(display_, *w, 2, "account-setup-window", w->height / 2 - 100);
  ASSERT_TRUE(form) << shot_path("account-setup-window") << "\n" << client.log_text();
  auto shot = Screenshot::take(display_);
  ASSERT_TRUE(shot);
  // The notice's #eef5f1 band, under the shade that dims the whole window at alpha 210.
  EXPECT_GT(count_colour(*shot, *w, 0, 0, w->width, 30, Rgb{42, 43, 43}, 10), w->width * 4) << "update notice band";
  client.click(*w, form->button.x, form->fields[0]);
  client.type("setup-password-2");
  client.click(*w, form->button.x, form->fields[1]);
  client.type("setup-password-2");
  client.click(*w, form->button.x, (form->button.top + form->button.bottom) / 2);
  ASSERT_TRUE(eventually([&] { return sim_->broker().user("setup-demo")->password == "setup-password-2"; }));
  // The new bearer connects again: a second workspace session request.
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& r : sim_->broker().requests()) n += r.path() == "/v1/sessions" ? 1 : 0;
    return n >= 2;
  })) << client.log_text();
  Screenshot::take(display_, shot_path("account-setup-done"));
  EXPECT_EQ(client.log_text().find("setup-password-2"), std::string::npos);
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

// An error quoting a long text without a blank in it (a broker's body) is broken into
// lines inside the two-factor form: no horizontal scroll bar, nothing past the margins.
TEST_F(AccountGui, ALongUnbrokenErrorStaysInsideTheTwoFactorForm) {
  ASSERT_TRUE(display_.ok());
  sim::ScriptRule rule;
  rule.method = "POST";
  rule.path = "/v1/auth/login/totp";
  rule.response.status = 500;
  rule.response.body = std::string(3000, 'x');
  sim_->broker().add_rule(rule);
  ClientRun client(display_, dir_.path());
  auto at = step_form(client, "totp-demo", "demo-password", "login requires two-factor challenge", 1,
                      "account-two-factor-long-error");
  ASSERT_TRUE(at) << failure_;
  auto& [w, form] = *at;
  fill_and_press(client, *w, *form, {"123456"});

  // The error's lines under the button: bands of rows with text in the alert colour.
  std::optional<Screenshot> shot;
  int lines = 0;
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display_, shot_path("account-two-factor-long-error-shown"));
    if (!shot) return false;
    lines = 0;
    bool in_line = false;
    for (int y = form->button.bottom; y < w->height - 40; ++y) {
      const bool text = count_colour(*shot, *w, 0, y, w->width, y + 1, kAlert, 60) > 0;
      lines += text && !in_line ? 1 : 0;
      in_line = text;
    }
    return lines >= 4;  // the body's 200 characters take three lines of their own
  })) << lines << " lines; " << shot_path("account-two-factor-long-error-shown") << "\n" << client.log_text();
  EXPECT_FALSE(horizontal_scroll_bar(*shot, *w)) << shot_path("account-two-factor-long-error-shown");
  EXPECT_EQ(count_colour(*shot, *w, 0, form->button.bottom, 48, w->height, kAlert, 60), 0) << "past the left margin";
  EXPECT_EQ(count_colour(*shot, *w, w->width - 48, form->button.bottom, w->width, w->height, kAlert, 60), 0)
      << "past the right margin";
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(AccountGui, RecoverySetupWithTwoChosenQuestionsConnects) {
  ASSERT_TRUE(display_.ok());
  ClientRun client(display_, dir_.path());
  auto w = sign_in(client, "recovery-demo", "demo-password");
  ASSERT_TRUE(w) << failure_;
  ASSERT_TRUE(client.wait_for_log("login requires recovery-question setup")) << client.log_text();

  // Two drop-downs (only their top edge is a line), each with its masked answer field
  // under it: six edges (and the button's outline just above its fill).
  std::vector<int> edges;
  Button button;
  ASSERT_TRUE(eventually([&] {
    auto s = Screenshot::take(display_, shot_path("account-recovery"));
    if (!s) return false;
    button = primary_button(*s, *w);
    if (button.top < 0) return false;
    edges = field_edges(*s, *w, 60, button.top);
    return edges.size() == 6 || (edges.size() == 7 && edges[6] >= button.top - 3);
  })) << shot_path("account-recovery") << ": " << edges.size() << " edges";
  // The form fits the window it first opens in (520 wide, 424 inside the margins): no
  // horizontal scroll bar, and above its label the button's fill runs its whole width,
  // inside the margins.
  {
    ASSERT_EQ(w->width, 520);
    const auto shot = Screenshot::take(display_, shot_path("account-recovery-fits"));
    ASSERT_TRUE(shot);
    EXPECT_FALSE(horizontal_scroll_bar(*shot, *w)) << shot_path("account-recovery-fits");
    const auto runs = row_runs(*shot, *w, button.top + 2, kDeep, 6);
    ASSERT_FALSE(runs.empty()) << shot_path("account-recovery-fits");
    EXPECT_GE(runs[0].start, 49) << "cut on the left";
    EXPECT_LE(runs[0].start + runs[0].length, w->width - 49) << "cut on the right";
    EXPECT_GE(runs[0].length, 400);
  }
  struct {
    Button button;
  } f{button};
  auto* form = &f;
  const int save_y = (form->button.top + form->button.bottom) / 2;
  const int answer_1 = (edges[1] + edges[2]) / 2, answer_2 = (edges[4] + edges[5]) / 2;
  client.click(*w, 260, answer_1);
  client.type("  Rex ");
  client.click(*w, 260, answer_2);
  client.type("Elm");
  // Both drop-downs start on the first question: the form refuses and says why.
  client.click(*w, form->button.x, save_y);
  ASSERT_TRUE(eventually([&] {
    auto s = Screenshot::take(display_, shot_path("account-recovery-same"));
    return s && count_colour(*s, *w, 80, form->button.bottom, w->width - 80, form->button.bottom + 40, kAlert, 45) > 30;
  })) << shot_path("account-recovery-same");
  EXPECT_EQ(sim_->broker().user("recovery-demo")->recovery_answers.size(), 0u);

  // The second drop-down: its list opens under it, one row of about 15 points per
  // question after a margin of 8; the click lands on the second.
  client.click(*w, 260, edges[3] + 9);
  client.click(*w, 260, edges[3] + 51);
  Screenshot::take(display_, shot_path("account-recovery-chosen"));
  client.click(*w, form->button.x, save_y);
  ASSERT_TRUE(eventually([&] { return session_requested(); })) << client.log_text();
  const auto answers = sim_->broker().user("recovery-demo")->recovery_answers;
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::pair<std::string, std::string>{"pet", "Rex"}));
  EXPECT_EQ(answers[1].second, "Elm");
  EXPECT_NE(answers[1].first, "pet");
  EXPECT_EQ(client.log_text().find("Rex"), std::string::npos);
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qm::native::test
