// The capability refresh against the stand-in broker, with an injected clock: when it
// renews, what it sends, what it stores, and how it ends.
#include "client/core/link/cap_refresh.hpp"

#include <gtest/gtest.h>

#include "client/core/base/log.hpp"
#include "client/core/broker/broker_client.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
using broker::RefreshClock;

// The expected wait is the time to expiry less 60 seconds, with a floor of 60: an expiry of 1600
// at time 1000 gives 540, 1121 gives 61, and 1120 lands exactly on the floor, as do expiries
// already past. The extremes pin down overflow: INT64_MAX less -5 comes out as INT64_MAX, and
// INT64_MIN less 5 as the floor.
TEST(CapRefresh, WaitIsUntilSixtySecondsBeforeExpiryAndNeverUnderSixty) {
  struct Case {
    std::int64_t expires_at, now, wait;
  };
  for (auto c : {Case{1600, 1000, 540}, Case{1121, 1000, 61}, Case{1120, 1000, 60}, Case{900, 1000, 60},
                 Case{0, 1000, 60}, Case{1000, 0, 940}, Case{INT64_MAX, -5, INT64_MAX}, Case{INT64_MIN, 5, 60}}) {
    EXPECT_EQ(broker::refresh_wait_seconds(c.expires_at, c.now), c.wait) << c.expires_at << " " << c.now;
  }
}

// A fake clock: every sleep advances it at once and is written down.
struct FakeTime {
  std::int64_t now = 1'700'000'000;
  std::vector<std::int64_t> sleeps;  // seconds of each sleep, in order
  std::vector<std::size_t> epochs;   // for each sleep, how many requests came before it
  std::function<std::size_t()> requests_so_far = [] { return std::size_t{0}; };
  // Runs last in each sleep, so a hook finds the sleep it belongs to already listed. Sleeps do not
  // really wait, so this is where a test can stop a loop that would otherwise spin on.
  std::function<void()> on_sleep;

  // Both callbacks hold `this`, so the FakeTime must stay in place and outlive the loop that uses
  // the clock.
  RefreshClock clock() {
    return RefreshClock{[this] { return now; },
                        [this](std::chrono::seconds s) -> asio::awaitable<void> {
                          now += s.count();
                          sleeps.push_back(s.count());
                          epochs.push_back(requests_so_far());
                          if (on_sleep) on_sleep();
                          co_return;
                        }};
  }
  // The waits between requests: runs of one-second ticks, and the longer pauses (negative).
  std::vector<std::int64_t> runs() const {
    std::vector<std::int64_t> out;
    std::int64_t run = 0;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      // A request between two ticks closes the run; otherwise 540 ticks, a renewal and 540 more
      // ticks would read as 1080. A nonzero run means there was an earlier sleep, so `i - 1` is in
      // range.
      if (run && epochs[i] != epochs[i - 1]) {
        out.push_back(run);
        run = 0;
      }
      if (sleeps[i] == 1) {
        ++run;
        continue;
      }
      if (run) out.push_back(run);
      run = 0;
      // The minus sign keeps a single 60-second pause apart from a run of 60 ticks: ticks and then
      // the pause give {60, -60}.
      out.push_back(-sleeps[i]);
    }
    if (run) out.push_back(run);
    return out;
  }
};

struct RefreshFixture : ::testing::Test {
  void SetUp() override {
    sim::SimConfig config;
    config.session_ttl_seconds = 600;
    sim = simtest::start_sim(config);
    sim->broker().set_clock([this] { return time.now; });
    time.requests_so_far = [this] { return sim->broker().requests().size(); };
    log::capture_to_memory(true);
    log::set_filter(*log::Filter::parse("debug"));
  }
  void TearDown() override { log::capture_to_memory(false); }

  // Signs in and gets a session through the stand-in, as the connect task would.
  std::shared_ptr<SessionLinks> signed_in_session() {
    auto url = sim->http_url();
    return simtest::run_coro<std::shared_ptr<SessionLinks>>([url]() -> asio::awaitable<std::shared_ptr<SessionLinks>> {
      auto client = broker::new_broker_client(url).value();
      auto outcome = co_await broker::login_with_password(client, "demo", "demo-password");
      auto answer = co_await broker::create_session(client, outcome.value().bearer);
      co_return make_session_links(url, outcome.value().bearer, answer.value());
    });
  }

  // Returns only once the loop has ended by itself, so a test must arrange the end beforehand: a
  // 401, `stop_requested`, or `shown` turned false.
  void run(std::shared_ptr<SessionLinks> links) {
    broker::RefreshHooks hooks{[this] { return shown; }, [this] { ++expired; }};
    simtest::run_coro<int>([&]() -> asio::awaitable<int> {
      co_await broker::cap_refresh_loop(links, hooks, time.clock());
      co_return 0;
    });
  }

  std::vector<std::string> log_lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : log::captured_lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  FakeTime time;
  std::unique_ptr<sim::WorkspaceSim> sim;
  bool shown = true;
  int expired = 0;
};

TEST_F(RefreshFixture, RenewsBeforeExpiryStoresTheAnswerAndEndsOn401) {
  auto links = signed_in_session();
  const auto first = links->session_record->copy();
  ASSERT_EQ(first.expires_at, time.now + 600);
  // Drops the sign-in requests, so that index 0 below is the first renewal.
  sim->broker().clear_requests();

  // The second renewal answers with an expiry 900 s ahead; the third is refused.
  const std::int64_t second_at = time.now + 540 + 540;
  sim::ScriptRule pass;  // the first renewal goes to the stand-in's own logic
  pass.path = "/v1/sessions/*/refresh";
  // Rules answer in the order they were added, and `times = 1` uses up each of the first two after
  // one request, so the three renewals get the three answers in turn.
  pass.times = 1;
  pass.builtin_answer = true;
  sim->broker().add_rule(pass);
  sim::ScriptRule longer;
  longer.path = "/v1/sessions/*/refresh";
  longer.times = 1;
  longer.response.body = R"({"session_id":"s-next","capability":"c-next","multiplex":"127.0.0.1:1","expires_at":)" +
                         std::to_string(second_at + 900) + "}";
  sim->broker().add_rule(longer);
  sim::ScriptRule refuse;
  refuse.path = "/v1/sessions/*/refresh";
  refuse.response.status = 401;
  sim->broker().add_rule(refuse);

  run(links);

  EXPECT_EQ(time.runs(), (std::vector<std::int64_t>{540, 540, 840}));
  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].target, "/v1/sessions/" + first.session_id + "/refresh");
  EXPECT_EQ(recs[0].header("Authorization"), "Bearer " + links->bearer);
  EXPECT_EQ(recs[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(recs[0].body, "");
  EXPECT_EQ(recs[2].target, "/v1/sessions/s-next/refresh");  // the renewed id is used next

  // The refused renewal leaves the record as the second one stored it. The 401 raises the stop
  // flag but not `user_disconnected`, which keeps an expired session distinct from a user who
  // left.
  const auto stored = links->session_record->copy();
  EXPECT_EQ(stored.session_id, "s-next");
  EXPECT_EQ(stored.capability, "c-next");
  EXPECT_TRUE(links->stop_requested->load());
  EXPECT_FALSE(links->user_disconnected->load());
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(log_lines_with("cap-refresh: rotated cap").size(), 2u);
  auto expiry = log_lines_with("cap-refresh: 401 \u2014 session expired");
  ASSERT_EQ(expiry.size(), 1u);
  EXPECT_NE(expiry[0].find(" INFO quillmarsh: "), std::string::npos) << expiry[0];
}

TEST_F(RefreshFixture, TransientFailuresPauseAndRetryWithTheStoredAnswer) {
  auto links = signed_in_session();
  links->session_record->replace([&] {
    auto a = links->session_record->copy();
    a.expires_at = 0;  // no expiry: renew about once a minute
    return a;
  }());
  const auto before = links->session_record->copy();
  sim::ScriptRule unavailable;
  unavailable.path = "/v1/sessions/*/refresh";
  unavailable.times = 1;
  unavailable.response.status = 503;
  sim->broker().add_rule(unavailable);
  sim::ScriptRule empty_object;
  empty_object.path = "/v1/sessions/*/refresh";
  empty_object.times = 1;
  // An answer that arrives but lacks `session_id` is treated as transient, just like the 503.
  empty_object.response.body = "{}";
  sim->broker().add_rule(empty_object);
  // The third attempt comes after both pauses; stop there.
  time.on_sleep = [&] {
    if (sim->broker().requests().size() >= 3) links->stop_requested->store(true);
  };
  // Comes after the sign-in, whose requests would otherwise count towards the three that stop the
  // loop.
  sim->broker().clear_requests();

  run(links);

  // Each failure costs a 60-second pause on top of the next 60 ticks. The final 1 is the tick
  // after the third request, during which the hook counts three requests and stops the loop.
  EXPECT_EQ(time.runs(), (std::vector<std::int64_t>{60, -60, 60, -60, 60, 1}));
  auto warnings = log_lines_with("cap-refresh: transient failure");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(R"(error="broker rejected request: refresh http 503: ")"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find(R"(error="broker error: decode refresh: missing session_id; body: {}")"), std::string::npos)
      << warnings[1];
  // Third attempt: the stand-in's own answer replaced the record.
  EXPECT_NE(links->session_record->copy().capability, before.capability);
  EXPECT_EQ(expired, 0);
}

TEST_F(RefreshFixture, EndsWithinATickWhenItsSessionStopsOrIsNoLongerShown) {
  auto links = signed_in_session();
  sim->broker().clear_requests();
  time.on_sleep = [&] {
    // The flag goes up during the fifth sleep and no sixth may follow, so the loop has to look at
    // it after each tick, not just before a renewal.
    if (time.sleeps.size() == 5) links->stop_requested->store(true);
  };
  run(links);
  EXPECT_EQ(time.sleeps.size(), 5u);

  // A second session is needed because the stop flag of the first stays raised.
  auto other = signed_in_session();
  sim->broker().clear_requests();
  // Only `sleeps` is cleared. `runs()` pairs it with `epochs` by index, so it cannot be used after
  // this point.
  time.sleeps.clear();
  time.on_sleep = [&] {
    if (time.sleeps.size() == 3) shown = false;
  };
  run(other);
  EXPECT_EQ(time.sleeps.size(), 3u);
  EXPECT_TRUE(sim->broker().requests().empty());
  EXPECT_EQ(expired, 0);
}

TEST_F(RefreshFixture, ABrokerUrlThatIsNotAllowedNeverRenews) {
  auto links = signed_in_session();
  links->server = "http://broker.example.com";  // credentials would travel in clear
  time.on_sleep = [&] {
    // The first attempt comes after 540 ticks, so 700 sleeps leave room for it to fail and for its
    // pause before the loop is stopped.
    if (time.sleeps.size() > 700) links->stop_requested->store(true);
  };
  sim->broker().clear_requests();
  run(links);
  auto warnings = log_lines_with("cap-refresh: transient failure");
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("broker unreachable: error sending request for url (http://broker.example.com/v1/sessions/"),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(sim->broker().requests().empty());
}

}  // namespace
}  // namespace qm
