// The stand-in as a separate program: it prints its URLs, is scripted through its
// loopback admin paths, records what it received, and serves the users it was given
// beside its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "client/core/broker/broker_client.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

// The request is captured by copy, and run_coro holds the closure as its parameter until io.run()
// is over, so the coroutine can still read `rq` after each suspension.
broker::HttpResponse exchange(broker::HttpRequest rq) {
  return simtest::run_coro<broker::HttpResponse>([rq]() -> asio::awaitable<broker::HttpResponse> {
    co_return co_await broker::send(rq);
  });
}

TEST(StandaloneSim, ServesScriptsAndRecords) {
  const char* bin_dir = std::getenv("QM_BINARY_DIR");
  ASSERT_NE(bin_dir, nullptr);
  const std::string bin = std::string(bin_dir) + "/server/workspace-sim/workspace-sim";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stdout becomes the pipe's write end before execl, so what the program prints
    // reaches the parent.
    dup2(out[1], 1);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), "--user", "ada:lovelace:totp-required", "--user", "change-demo:new-secret",
          "--mux-address", "127.0.0.1:9999", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the exit handlers of the forked
    // test process.
    _exit(127);
  }
  // While the parent held a write end of its own, fgets would never see end of file if the child
  // died before printing.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  // Blocks until the child prints its first line, so the test needs neither a fixed port nor a
  // delay.
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::string first(line);
  const std::string prefix = "workspace-sim: broker ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  // The prefix is 22 characters long, so with a 21-character URL the newline is at index 43 and 43
  // - 22 = 21 characters are taken.
  const std::string url = first.substr(prefix.size(), first.find('\n') - prefix.size());

  auto login = exchange({"POST", url + "/v1/auth/login", R"({"username":"ada","password":"lovelace"})"});
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find(R"("stage":"totp-required")"), std::string::npos) << login.body;

  auto rules = exchange({"POST", url + "/_sim/rules", R"([{"path":"/v1/sessions","status":503,"body":"later","times":1}])"});
  EXPECT_EQ(rules.status, 204);
  auto refused = exchange({"POST", url + "/v1/sessions", "{}", "anything"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "later");

  auto recorded = exchange({"GET", url + "/_sim/requests"});
  ASSERT_EQ(recorded.status, 200);
  // Entry 0 is the login and entry 1 the refused session request: a request answered by a scripted
  // rule is recorded too. The logins of the table below come later, or the count would not be two.
  auto list = boost::json::parse(recorded.body).as_array();
  ASSERT_EQ(list.size(), 2u);  // admin requests are not recorded
  EXPECT_EQ(list[1].at("target").as_string(), "/v1/sessions");
  EXPECT_EQ(list[1].at("body").as_string(), "{}");

  // The demo's users are still there beside those added; a user added under a known name
  // replaces it.
  struct Row {
    const char* user;
    const char* password;
    int status;
    const char* answer;  // a part of the answer
  };
  for (const Row& r : {Row{"demo", "demo-password", 200, R"("bearer":)"},
                       Row{"totp-demo", "demo-password", 200, R"("stage":"totp-required")"},
                       Row{"reset-demo", "forgotten-password", 200, R"("bearer":)"},
                       Row{"change-demo", "new-secret", 200, R"("bearer":)"},
                       Row{"change-demo", "temporary-password", 401, "invalid credentials"}}) {
    SCOPED_TRACE(std::string(r.user) + ":" + r.password);
    const boost::json::object body{{"username", r.user}, {"password", r.password}};
    auto answer = exchange({"POST", url + "/v1/auth/login", boost::json::serialize(body)});
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_NE(answer.body.find(r.answer), std::string::npos) << answer.body;
  }

  // The exit check needs the program to catch SIGTERM and return 0; death by the signal itself
  // would make WIFEXITED false. The read end stays open until the child is gone, so a late print
  // cannot hit a closed pipe.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qm
