// The broker's HTTP exchange against the stand-in on loopback: what goes on the wire,
// TLS with the built-in anchors, and each way a transfer can fail.
#include "client/core/broker/broker_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "client/core/testing/test_anchor.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm {
namespace {

using broker::HttpRequest;
using broker::HttpResponse;
namespace asio = boost::asio;

// Runs one request to its end and hands back the response, so the tests can be written as plain
// sequential code. The lambda holds its own copy of the request, which therefore stays alive while
// the coroutine is suspended. A failed transfer is reported in the response's fields, where the
// tests below look for it.
HttpResponse exchange(HttpRequest rq) {
  return simtest::run_coro<HttpResponse>([rq]() -> asio::awaitable<HttpResponse> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await broker::async_http(ex, rq, asio::use_awaitable);
  });
}

// Leaving out the bearer passes an empty optional, not an empty token.
HttpRequest post(std::string url, std::string body, std::optional<std::string> bearer = std::nullopt) {
  return HttpRequest{"POST", std::move(url), std::move(body), std::move(bearer)};
}

TEST(BrokerHttp, SendsExactlyTheClientsHeadersAndBody) {
  auto sim = simtest::start_sim();
  HttpResponse r = exchange(post(sim->http_url() + "/v1/sessions", R"({"a":1})", "tok"));
  // A refusal by the server is still a finished exchange: the status is set, the body is complete
  // and the failure text stays empty. Only the transport fills in that text.
  EXPECT_EQ(r.status, 401);  // "tok" is no bearer the stand-in issued
  EXPECT_TRUE(r.body_complete);
  EXPECT_EQ(r.failure, "");
  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 1u);
  const auto& rec = recs[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.target, "/v1/sessions");
  EXPECT_EQ(rec.body, R"({"a":1})");
  std::vector<std::string> names;
  for (const auto& [n, v] : rec.headers) names.push_back(n);
  // The whole list is compared in order, so an extra, missing or moved header fails here even if
  // its value is never checked.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Content-Type", "Authorization", "Content-Length"}));
  EXPECT_EQ(rec.header("User-Agent"), "quillmarsh-client/1.0.2");
  EXPECT_EQ(rec.header("Authorization"), "Bearer tok");
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header("Expect"), std::nullopt);
}

TEST(BrokerHttp, BodylessPostAndGetCarryNoContentType) {
  auto sim = simtest::start_sim();
  // The body is an absent optional rather than an empty string. The POST must still announce a
  // length of 0, but no content type.
  HttpRequest refresh{"POST", sim->http_url() + "/v1/sessions/x/refresh", std::nullopt, "tok", true};
  exchange(refresh);
  exchange(HttpRequest{"GET", sim->http_url() + "/v1/release/recommended-version"});
  auto recs = sim->broker().requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(recs[0].header("Content-Length"), "0");
  EXPECT_EQ(recs[1].method, "GET");
  EXPECT_EQ(recs[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(recs[1].header("Authorization"), std::nullopt);
}

TEST(BrokerHttp, HttpsVerifiesAgainstTheAnchors) {
  auto sim = simtest::start_sim();
  HttpResponse ok = exchange(HttpRequest{"GET", sim->https_url() + "/v1/release/recommended-version"});
  EXPECT_EQ(ok.status, 200) << ok.failure;
  ASSERT_EQ(sim->broker().requests().size(), 1u);
  EXPECT_TRUE(sim->broker().requests()[0].tls);

  // Without the test CA the stand-in's certificate is one that no built-in anchor signed.
  auto untrusted = simtest::start_sim();
  testing::set_test_anchor_pem("");
  HttpResponse bad = exchange(HttpRequest{"GET", untrusted->https_url() + "/v1/release/recommended-version"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_NE(bad.failure.find("SSL certificate problem: unable to get local issuer certificate"), std::string::npos)
      << bad.failure;
  EXPECT_TRUE(untrusted->broker().requests().empty());
}

TEST(BrokerHttp, HttpsChecksTheHostName) {
  sim::SimConfig config;
  config.pki = sim::make_test_pki({"broker.example.com"});
  auto sim = simtest::start_sim(config);
  HttpResponse r = exchange(HttpRequest{"GET", sim->https_url() + "/v1/release/recommended-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.failure.find("no alternative certificate subject name matches"), std::string::npos) << r.failure;
  EXPECT_TRUE(sim->broker().requests().empty());
}

TEST(BrokerHttp, TransportFailuresCarryTheCurlChain) {
  auto sim = simtest::start_sim();
  const std::string sep = " \u2014 ";

  HttpResponse refused = exchange(HttpRequest{"GET", simtest::closed_port_url() + "/v1/x"});
  EXPECT_EQ(refused.status, 0);
  // Comparing rfind at position 0 with 0 is a prefix test: the failure has to begin with this
  // text, not merely contain it.
  EXPECT_EQ(refused.failure.rfind("error sending request for url (http://127.0.0.1:", 0), 0u) << refused.failure;
  // The separator on both sides pins curl's own text as a middle link of the chain, between the
  // URL part and the system's reason. The 111 checked next is Linux's number for a refused
  // connection.
  EXPECT_NE(refused.failure.find(sep + "Couldn't connect to server" + sep), std::string::npos) << refused.failure;
  EXPECT_NE(refused.failure.find("Connection refused (os error 111)"), std::string::npos) << refused.failure;

  sim::ScriptRule drop;
  drop.path = "/drop";
  // The connection is accepted but closed without an answer, so the status remains 0 as it does
  // for a refused one. Only the failure text tells the two apart.
  drop.response.delivery = sim::Delivery::DropConnection;
  sim->broker().add_rule(drop);
  HttpResponse dropped = exchange(HttpRequest{"GET", sim->http_url() + "/drop"});
  EXPECT_EQ(dropped.status, 0);
  EXPECT_NE(dropped.failure.find("Server returned nothing"), std::string::npos) << dropped.failure;

  sim::ScriptRule cut;
  cut.path = "/cut";
  cut.response.body = std::string(100, 'x');
  cut.response.delivery = sim::Delivery::CutBody;
  cut.response.cut_after = 10;
  sim->broker().add_rule(cut);
  HttpResponse partial = exchange(HttpRequest{"GET", sim->http_url() + "/cut"});
  // The header had arrived before the cut, so the status is a normal 200 and the 10 of 100 bytes
  // received are kept. A caller has to check body_complete as well, since the status alone looks
  // like success.
  EXPECT_EQ(partial.status, 200);
  EXPECT_FALSE(partial.body_complete);
  EXPECT_EQ(partial.body, std::string(10, 'x'));
  EXPECT_EQ(partial.failure.rfind("error reading response body from url (", 0), 0u) << partial.failure;
}

TEST(BrokerHttp, TheTotalTimeoutEndsASlowAnswer) {
  auto sim = simtest::start_sim();
  sim::ScriptRule slow;
  slow.path = "/slow";
  // The delay must stay longer than the client's total timeout, or the answer would arrive and the
  // test would fail. The test itself takes as long as that timeout.
  slow.response.delay = std::chrono::milliseconds(12'000);
  sim->broker().add_rule(slow);
  HttpResponse r = exchange(HttpRequest{"GET", sim->http_url() + "/slow"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.failure.find("Timeout was reached"), std::string::npos) << r.failure;
}

TEST(BrokerHttp, RedirectsAreFollowedOnlyToHttps) {
  auto sim = simtest::start_sim();
  sim::ScriptRule to_https;
  to_https.path = "/go-secure";
  to_https.response.status = 307;
  to_https.response.headers = {{"Location", sim->https_url() + "/v1/release/recommended-version"}};
  sim->broker().add_rule(to_https);
  HttpResponse ok = exchange(HttpRequest{"GET", sim->http_url() + "/go-secure"});
  // The 200 comes from the redirect's target, as the first answer was a 307.
  EXPECT_EQ(ok.status, 200) << ok.failure;

  sim::ScriptRule to_http;
  to_http.path = "/go-plain";
  to_http.response.status = 302;
  to_http.response.headers = {{"Location", sim->http_url() + "/v1/release/recommended-version"}};
  sim->broker().add_rule(to_http);
  // Drops what the https half recorded, so that the count of 1 below stands for /go-plain alone.
  sim->broker().clear_requests();
  HttpResponse refused = exchange(HttpRequest{"GET", sim->http_url() + "/go-plain"});
  // A refused redirect is reported as a transport failure with status 0; the 302 is not passed on
  // to the caller.
  EXPECT_EQ(refused.status, 0) << refused.status;
  EXPECT_FALSE(refused.failure.empty());
  EXPECT_EQ(sim->broker().requests().size(), 1u);  // the plain-http target never saw a request
}

TEST(BrokerHttp, CredentialsTravelOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto c : {Case{"https://broker.example.com/v1/auth/login", true}, Case{"http://127.0.0.1:8080/v1", true},
                 Case{"http://127.9.0.1/v1", true}, Case{"http://localhost:1/v1", true}, Case{"http://[::1]:1/v1", true},
                 Case{"HTTP://LOCALHOST/v1", true}, Case{"http://broker.example.com/v1/auth/login", false},
                 Case{"http://10.0.0.1/v1", false}, Case{"http://[::2]/v1", false}, Case{"ftp://127.0.0.1/v1", false},
                 Case{"http://localhost.example.com/v1", false}, Case{"not a url", false}, Case{"/v1/auth/login", false}}) {
    auto refusal = broker::refuse_insecure_url(c.url);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.url << ": " << refusal.value_or("");
    if (refusal) {
      // A refusal opens with the same words as a failed transfer, so both read alike in an error
      // text.
      EXPECT_EQ(refusal->rfind(std::string("error sending request for url (") + c.url + ")", 0), 0u);
    }
  }
}

TEST(BrokerHttp, ACancelledExchangeCompletesAndLeavesTheTransferBehind) {
  auto sim = simtest::start_sim();
  sim::ScriptRule slow;
  slow.path = "/slow";
  slow.response.delay = std::chrono::milliseconds(3'000);
  sim->broker().add_rule(slow);
  // The io_context is destroyed while the transfer is still running; its handler must be
  // dropped, not called after the context is gone.
  {
    asio::io_context io;
    bool completed = false;
    broker::async_http(io.get_executor(), HttpRequest{"GET", sim->http_url() + "/slow"},
                       [&](boost::system::error_code, HttpResponse) { completed = true; });
    // Running for 200 ms against a delay of 3 s leaves the handler pending when the block ends.
    // The handler refers to a local of that block, so a late call would write to a variable that
    // no longer exists.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(completed);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The transport still serves new exchanges afterwards.
  HttpResponse r = exchange(HttpRequest{"GET", sim->http_url() + "/v1/release/recommended-version"});
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace qm
