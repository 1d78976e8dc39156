// The connect task against the stand-in broker on loopback: each sign-in outcome ends
// on its screen with the exact texts, the session requests go out byte for byte, failed
// sessions are reported, and the support mode reaches the endpoint screen.
#include "client/native/app/connect_task.hpp"

#include <gtest/gtest.h>

#include "client/core/base/log.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/testing/eventually.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::native {
namespace {

struct ConnectFixture : ::testing::Test {
  void SetUp() override {
    sim = simtest::start_sim();
    log::capture_to_memory(true);
    log::set_filter(*log::Filter::parse("debug"));
  }
  void TearDown() override { log::capture_to_memory(false); }

  ConnectServices services() {
    ConnectServices s;
    s.start_session = [this](SessionStart start) -> rt::Task<std::optional<std::string>> {
      started.push_back(start);
      co_return start_error;
    };
    s.spawn_endpoint_relay = [this](EndpointRelayLaunch launch) { relays.push_back(launch); };
    s.log_path = [] { return std::optional<std::string>("/var/log/q/startup.log"); };
    return s;
  }

  UiState connect(ConnectRequest rq) {
    auto ui = make_ui_state(UiState(rq));
    auto task = rt::spawn(runtime.handle(), connect_task(rq, ui, runtime.handle(), services()));
    auto result = task.blocking_join_for(std::chrono::seconds(60));
    EXPECT_TRUE(result && result->finished());
    std::lock_guard<std::mutex> lock(ui->mutex);
    return std::move(ui->value);
  }

  ConnectRequest password_request(std::string user = "demo", std::string password = "demo-password") {
    ConnectRequest rq;
    rq.server = sim->http_url() + "/";
    rq.username = std::move(user);
    rq.password = std::move(password);
    rq.remember_device = true;
    rq.all_screens = true;
    return rq;
  }

  void script(std::string path, int status, std::string body, sim::Delivery delivery = sim::Delivery::Whole,
              std::chrono::milliseconds delay = {}) {
    sim::ScriptRule r;
    r.path = std::move(path);
    r.response.status = status;
    r.response.body = std::move(body);
    r.response.delivery = delivery;
    r.response.delay = delay;
    sim->broker().add_rule(r);
  }

  std::vector<std::string> log_lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : log::captured_lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  rt::Runtime runtime;
  std::unique_ptr<sim::WorkspaceSim> sim;
  std::vector<SessionStart> started;
  std::vector<EndpointRelayLaunch> relays;
  std::optional<std::string> start_error;
};

std::string ended_message(const UiState& s) {
  const auto* e = std::get_if<Ended>(&s);
  return e ? e->message : "<not Ended: " + std::string(screen_name(s.screen())) + ">";
}

TEST_F(ConnectFixture, SignInOutcomes) {
  const std::string long_body = std::string(198, 'x') + "\u00e9\u00e9" + std::string(100, 'y');  // byte 200 inside é
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string ended;  // the Ended message expected, or empty for a stage screen checked below
    UiScreen screen;
  };
  const std::vector<Case> cases = {
      {"500 long", 500, long_body, "login: broker rejected request: login http 500: " + std::string(198, 'x') + "\u00e9",
       UiScreen::Ended},
      {"500 empty", 500, "", "login: broker rejected request: login http 500: ", UiScreen::Ended},
      {"428 admin word", 428, R"({"stage":"admin-passkey-required"})",
       R"(login: broker rejected request: login http 428: {"stage":"admin-passkey-required"})", UiScreen::Ended},
      {"428 not json", 428, "<html>", "login: broker rejected request: login http 428: <html>", UiScreen::Ended},
      {"200 no bearer", 200, R"({"user_id":"u"})", "login: broker error: login OK but no bearer in response",
       UiScreen::Ended},
      {"200 not json", 200, "{\"bearer\":", "", UiScreen::Ended},
      {"200 roles null", 200, R"({"bearer":"b","roles":null})", "", UiScreen::Ended},
      {"401", 401, "nope", "", UiScreen::Login},
      {"200 totp", 200, R"({"stage":"totp-required","challenge":"c-1"})", "", UiScreen::TwoFactor},
      {"428 totp", 428, R"({"stage":"totp-required"})", "", UiScreen::TwoFactor},
      {"428 password change", 428, R"({"stage":"password-change-required","challenge":"pc","totp_enabled":true})", "",
       UiScreen::PasswordChange},
      {"200 recovery", 200,
       R"({"stage":"recovery-questions-required","challenge":"rc","catalogue":{"questions":[{"id":"a","prompt":"A?"}]}})",
       "", UiScreen::RecoverySetup},
      {"200 admin", 200, R"({"stage":"admin-passkey-registration-required"})", "", UiScreen::AdminPasskey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->broker().clear_rules();
    script("/v1/auth/login", c.status, c.body);
    UiState s = connect(password_request());
    ASSERT_EQ(s.screen(), c.screen) << ended_message(s);
    if (!c.ended.empty()) {
      EXPECT_EQ(ended_message(s), c.ended);
    }
    if (c.name == "200 not json" || c.name == "200 roles null") {
      EXPECT_EQ(ended_message(s).rfind("login: broker error: decode login: ", 0), 0u) << ended_message(s);
    }
  }
  EXPECT_TRUE(started.empty());

  // The screens' payloads for the stage and credential outcomes.
  sim->broker().clear_rules();
  script("/v1/auth/login", 401, "");
  auto login = std::get<Login>(connect(password_request()));
  EXPECT_EQ(login.server, sim->http_url() + "/");
  EXPECT_EQ(login.username, "demo");
  EXPECT_EQ(login.password, "");
  EXPECT_EQ(login.error, "Username or password is incorrect");
  EXPECT_EQ(login.info, std::nullopt);
  EXPECT_TRUE(login.remember_device && login.all_screens && !login.saved_login);

  sim->broker().clear_rules();
  script("/v1/auth/login", 200, R"({"stage":"totp-required","bearer":"dropped"})");
  auto tf = std::get<TwoFactor>(connect(password_request()));
  EXPECT_EQ(tf.challenge, "");
  EXPECT_TRUE(tf.remember_device && tf.all_screens);
  EXPECT_EQ(tf.failed_attempts, 0);

  sim->broker().clear_rules();
  script("/v1/auth/login", 428, R"({"stage":"password-change-required","challenge":"pc","totp_enabled":true})");
  auto pc = std::get<PasswordChangeForm>(connect(password_request()));
  EXPECT_EQ(pc.challenge, "pc");
  EXPECT_FALSE(pc.busy);

  sim->broker().clear_rules();
  script("/v1/auth/login", 200,
         R"({"stage":"recovery-questions-required","challenge":"rc","catalogue":{"questions":[{"id":"a","prompt":"A?"}]}})");
  auto rs = std::get<RecoverySetupForm>(connect(password_request()));
  EXPECT_EQ(rs.challenge, "rc");
  ASSERT_EQ(rs.catalogue.size(), 1u);
  EXPECT_EQ(rs.catalogue[0].prompt, "A?");

  sim->broker().clear_rules();
  script("/v1/auth/login", 200, R"({"stage":"admin-passkey-required"})");
  auto ap = std::get<AdminPasskey>(connect(password_request()));
  EXPECT_FALSE(ap.registration);
  EXPECT_EQ(ap.console_url, broker::default_admin_base_url());
  auto admin_log = log_lines_with("login requires admin passkey");
  ASSERT_FALSE(admin_log.empty());
  EXPECT_NE(admin_log.back().find("registration_required=false"), std::string::npos) << admin_log.back();

  // The password is never written to the log.
  for (const auto& l : log::captured_lines()) EXPECT_EQ(l.find("demo-password"), std::string::npos) << l;
}

TEST_F(ConnectFixture, TransportFailuresEndTheSignIn) {
  ConnectRequest refused = password_request();
  refused.server = simtest::closed_port_url();
  std::string msg = ended_message(connect(refused));
  EXPECT_EQ(msg.rfind("login: broker unreachable: error sending request for url (" + refused.server + "/v1/auth/login) \u2014 ", 0), 0u)
      << msg;

  // A 401 whose body never arrives is no bad-credentials answer.
  script("/v1/auth/login", 401, std::string(100, 'z'), sim::Delivery::CutBody);
  msg = ended_message(connect(password_request()));
  EXPECT_EQ(msg.rfind("login: broker unreachable: error reading response body", 0), 0u) << msg;

  ConnectRequest insecure = password_request();
  insecure.server = "http://broker.example.com";
  msg = ended_message(connect(insecure));
  EXPECT_EQ(msg.rfind("login: broker unreachable: error sending request for url (http://broker.example.com/v1/auth/login)", 0), 0u)
      << msg;
}

TEST_F(ConnectFixture, ATimedOutSignInEndsAfterTheTotalTimeout) {
  script("/v1/auth/login", 200, R"({"bearer":"b"})", sim::Delivery::Whole, std::chrono::milliseconds(12'000));
  std::string msg = ended_message(connect(password_request()));
  EXPECT_NE(msg.find("Timeout was reached"), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("login: broker unreachable: ", 0), 0u) << msg;
}

TEST_F(ConnectFixture, ACancelledTaskWritesNothing) {
  script("/v1/auth/login", 200, R"({"bearer":"b"})", sim::Delivery::Whole, std::chrono::milliseconds(3'000));
  ConnectRequest rq = password_request();
  auto ui = make_ui_state(UiState(rq));
  auto task = rt::spawn(runtime.handle(), connect_task(rq, ui, runtime.handle(), services()));
  // Cancelled while the login is in flight: the broker has it and holds back its answer.
  ASSERT_TRUE(qm::testing::eventually([&] { return !sim->broker().requests().empty(); }));
  task.abort();
  auto result = task.blocking_join_for(std::chrono::seconds(10));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled());
  std::lock_guard<std::mutex> lock(ui->mutex);
  EXPECT_EQ(ui->value.screen(), UiScreen::ConnectRequest);
}

TEST_F(ConnectFixture, WorkspaceSessionRequestsGoOutByteForByte) {
  UiState s = connect(password_request());
  EXPECT_EQ(s.screen(), UiScreen::ConnectRequest);  // the (fake) start-up published nothing
  ASSERT_EQ(started.size(), 1u);
  const SessionStart& st = started[0];
  EXPECT_TRUE(st.all_screens);
  EXPECT_EQ(st.answer.multiplex, sim->broker().mux_address());
  EXPECT_FALSE(st.update_hint);  // the stand-in recommends the running version
  EXPECT_FALSE(st.account_setup);
  EXPECT_EQ(st.links->server, sim->http_url() + "/");
  EXPECT_EQ(st.links->session_record->copy(), st.answer);
  EXPECT_TRUE(st.links->clipboard_sync_active->load());
  EXPECT_FALSE(st.links->stop_requested->load());
  EXPECT_TRUE(sim->sessions().check(st.answer.session_id, st.answer.capability));

  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 3u);
  const std::string host = sim->http_url().substr(7);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].target, "/v1/auth/login");
  EXPECT_EQ(recs[0].body, R"({"username":"demo","password":"demo-password","client_id":"quillmarsh-native"})");
  EXPECT_EQ(recs[0].headers, (sim::HeaderList{{"Host", host},
                                              {"User-Agent", "quillmarsh-client/1.0.2"},
                                              {"Accept", "*/*"},
                                              {"Content-Type", "application/json"},
                                              {"Content-Length", std::to_string(recs[0].body.size())}}));
  EXPECT_EQ(recs[1].target, "/v1/sessions");
  EXPECT_EQ(recs[1].body,
            R"({"client_id":"quillmarsh-workspace-client","client_role":"workspace-client","session_role":"workspace_user"})");
  EXPECT_EQ(recs[1].header("Authorization"), "Bearer " + st.links->bearer);
  EXPECT_EQ(recs[2].method, "GET");
  EXPECT_EQ(recs[2].target, "/v1/release/recommended-version");
  EXPECT_EQ(recs[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(log_lines_with("failed to save login token").size(), 1u);
  EXPECT_NE(log_lines_with("failed to save login token")[0].find(R"(error="saved login is mobile-only")"), std::string::npos);
}

TEST_F(ConnectFixture, GivenBearerSkipsTheLoginAndCarriesHintAndOnboarding) {
  script("/v1/release/recommended-version", 200, R"({"version":"1.1.0","release_url":"https://dl.example/"})");
  ConnectRequest rq;
  rq.server = sim->http_url();
  rq.username = "demo";
  rq.password = "stale";
  rq.bearer = "";  // even an empty bearer skips the login
  std::string msg = ended_message(connect(rq));
  EXPECT_EQ(msg, "session: invalid credentials") << msg;
  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "/v1/sessions");
  EXPECT_EQ(recs[0].header("Authorization"), "Bearer");  // the parser drops the trailing space
  EXPECT_EQ(recs[1].target, "/v1/client/diagnostics");

  // An onboarding sign-in builds the account setup record and a hint.
  sim::SimUser u{"new", "pw"};
  u.onboarding_required = true;
  u.required_actions = {"password_change", "recovery_questions"};
  sim->broker().add_user(u);
  started.clear();
  connect(password_request("new", "pw"));
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(started[0].update_hint);
  EXPECT_EQ(started[0].update_hint->download_page, "https://dl.example/");
  ASSERT_TRUE(started[0].account_setup);
  EXPECT_EQ(started[0].account_setup->required_actions, u.required_actions);
  EXPECT_FALSE(started[0].account_setup->password_change.challenge.empty());
  EXPECT_EQ(started[0].account_setup->questions.size(), 3u);
}

TEST_F(ConnectFixture, FailedSessionsAreReportedBeforeTheEndedScreen) {
  const std::string body = std::string(238, 'q') + "\u20ac tail";  // byte 240 inside the euro sign
  script("/v1/sessions", 200, body);
  std::string msg = ended_message(connect(password_request()));
  EXPECT_EQ(msg, "session: broker error: decode session: invalid JSON: " +
                     [&] {
                       auto r = broker::parse_session_response(body);
                       return r.ok() ? std::string() : r.error().substr(14);
                     }() +
                     "; body: " + std::string(238, 'q'));
  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.back().target, "/v1/client/diagnostics");
  EXPECT_EQ(recs.back().body, R"({"event":"client.session.create_failed","severity":"high","message":)" +
                                  std::string("\"") + [&] {
                                    std::string escaped;
                                    for (char c : msg) {
                                      if (c == '"' || c == '\\') escaped += '\\';
                                      escaped += c;
                                    }
                                    return escaped;
                                  }() +
                                  R"(","client_id":"quillmarsh-workspace-client","log_path":"/var/log/q/startup.log","platform":"linux"})");
  EXPECT_TRUE(started.empty());

  // The report itself refused: only a warning, the ended screen is the same.
  sim->broker().clear_rules();
  script("/v1/sessions", 503, "busy");
  script("/v1/client/diagnostics", 401, "");
  msg = ended_message(connect(password_request()));
  EXPECT_EQ(msg, "session: broker rejected request: session http 503: busy");
  auto warn = log_lines_with("client diagnostic report was not accepted by broker");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(R"(error="invalid credentials" event="client.session.create_failed")"), std::string::npos) << warn[0];

  // The start-up's own failure is shown unchanged.
  sim->broker().clear_rules();
  start_error = "multiplex: I/O: connection refused";
  EXPECT_EQ(ended_message(connect(password_request())), "multiplex: I/O: connection refused");
}

TEST_F(ConnectFixture, SupportModeReachesTheEndpointScreen) {
  ConnectRequest rq;
  rq.server = sim->http_url();
  rq.username = "support-launch";
  rq.bearer = "support-launch-bearer";
  rq.endpoint_id = " pc 42/\u00e9 ";
  UiState s = connect(rq);
  ASSERT_EQ(s.screen(), UiScreen::QelEndpoint) << ended_message(s);
  const auto& q = std::get<QelEndpoint>(s);
  EXPECT_EQ(q.endpoint_id, "pc 42/\u00e9");  // the answer's, which the stand-in took from the path
  EXPECT_FALSE(q.join_id.empty());
  ASSERT_TRUE(q.relay);
  EXPECT_EQ(q.relay->status, "Connecting to endpoint relay");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].operator_id, "operator-support-operator");
  EXPECT_EQ(relays[0].url.rfind("ws://" + sim->http_url().substr(7) + "/qel/relay/operator-joins/", 0), 0u) << relays[0].url;
  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 1u);  // no login, no update hint
  EXPECT_EQ(recs[0].target, "/qel/v1/endpoints/pc%2042%2F%C3%A9/sessions");
  EXPECT_EQ(recs[0].body,
            "{\"client_id\":\"quillmarsh-qel-support-client\",\"client\":\"quillmarsh-qel-support-client\","
            "\"endpoint_id\":\"pc 42/\u00e9\"}");
  EXPECT_EQ(recs[0].header("Authorization"), "Bearer support-launch-bearer");
}

TEST_F(ConnectFixture, SupportModeWithoutAJoinIdEndsAndReports) {
  script("/qel/v1/endpoints/*", 200, R"({"session_id":"s9","capability":"c","multiplex":"m","join_id":"  "})");
  ConnectRequest rq;
  rq.server = sim->http_url();
  rq.username = "support-launch";
  rq.bearer = "support-launch-bearer";
  rq.endpoint_id = " ep-7 ";
  EXPECT_EQ(ended_message(connect(rq)), "Qel endpoint session for  ep-7  did not include an operator join id.");
  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].body,
            R"({"event":"client.qel.join_id_missing","severity":"high","message":"Qel endpoint session did not include an operator join id.","client_id":"quillmarsh-workspace-client","session_id":"s9","endpoint_id":" ep-7 ","log_path":"/var/log/q/startup.log","platform":"linux"})");
  EXPECT_TRUE(relays.empty());

  // A blank endpoint id sends no endpoint request, only the report.
  sim->broker().clear_requests();
  rq.endpoint_id = "   ";
  EXPECT_EQ(ended_message(connect(rq)), "session: broker rejected request: endpoint id is required");
  recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "/v1/client/diagnostics");
  EXPECT_NE(recs[0].body.find(R"("endpoint_id":"   ")"), std::string::npos) << recs[0].body;
  EXPECT_EQ(log_lines_with("qel-support: endpoint session rejected").size(), 1u);
}

}  // namespace
}  // namespace qm::native

namespace qm::native {
namespace {

// The capability refresh as the session start-up spawns it: it writes the sign-in screen
// on expiry only over its own session, and ends when its session is no longer shown.
struct RefreshTaskFixture : ::testing::Test {
  void SetUp() override { sim = simtest::start_sim(); }

  std::shared_ptr<SessionLinks> session_links(std::string bearer) {
    auto issued = sim->sessions().issue("demo", "", 0);
    broker::SessionResponseBody answer;
    answer.session_id = issued.session_id;
    answer.capability = issued.capability;
    answer.multiplex = "127.0.0.1:1";
    return make_session_links(sim->http_url(), std::move(bearer), answer);
  }

  static UiState shown(std::shared_ptr<SessionLinks> links) {
    ConnectedSession s;
    s.links = std::move(links);
    return UiState(std::move(s));
  }

  void run(std::shared_ptr<SessionLinks> links, UiStateHandle ui, std::function<void()> each_tick = {}) {
    broker::RefreshClock clock{[] { return std::int64_t{1'700'000'000}; },
                               [each_tick](std::chrono::seconds) -> boost::asio::awaitable<void> {
                                 if (each_tick) each_tick();
                                 co_return;
                               }};
    auto h = rt::spawn(runtime.handle(), cap_refresh_task(std::move(links), std::move(ui), clock));
    auto r = h.blocking_join_for(std::chrono::seconds(30));
    ASSERT_TRUE(r && r->finished());
  }

  rt::Runtime runtime;
  std::unique_ptr<sim::WorkspaceSim> sim;
};

TEST_F(RefreshTaskFixture, ExpiryShowsTheSignInOverItsOwnSession) {
  auto links = session_links("not-a-bearer-the-stand-in-issued");  // the renewal answers 401
  auto ui = make_ui_state(shown(links));
  run(links, ui);
  EXPECT_TRUE(links->stop_requested->load());
  std::lock_guard<std::mutex> lock(ui->mutex);
  const auto* login = std::get_if<Login>(&ui->value);
  ASSERT_NE(login, nullptr) << screen_name(ui->value.screen());
  EXPECT_EQ(login->server, sim->http_url());
  EXPECT_EQ(login->username, "");
  EXPECT_EQ(login->password, "");
  EXPECT_EQ(login->error, "session expired; please log in again");
  EXPECT_EQ(login->info, std::nullopt);
  EXPECT_FALSE(login->remember_device || login->all_screens || login->saved_login);
}

TEST_F(RefreshTaskFixture, AReplacedSessionEndsTheRefreshWithoutAWord) {
  auto links = session_links("not-a-bearer-the-stand-in-issued");
  auto ui = make_ui_state(shown(links));
  int ticks = 0;
  // A newer session replaces this one while the refresh waits.
  auto newer = session_links("other");
  run(links, ui, [&] {
    if (++ticks == 10) replace_ui_state(ui, shown(newer));
  });
  EXPECT_EQ(ticks, 10);
  EXPECT_TRUE(sim->broker().requests().empty());
  std::lock_guard<std::mutex> lock(ui->mutex);
  const auto* s = std::get_if<ConnectedSession>(&ui->value);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->links, newer);
}

}  // namespace
}  // namespace qm::native
