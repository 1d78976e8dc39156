#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"

#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/testing/test_anchor.hpp"

namespace qm::simtest {

// A line counts once however often it holds the needle, and a `from` at or past the end gives 0.
// Passing an earlier line count as `from` limits the search to what was logged since.
std::size_t count_logged(std::string_view needle, std::size_t from) {
  const auto lines = log::captured_lines();
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(needle) != std::string::npos ? 1 : 0;
  return n;
}

namespace {

// A stand-in with HTTPS on a free port (its test CA signs a TLS multiplex listener's
// certificate too), its services added by `add`, started and trusted.
template <typename Add>
std::unique_ptr<sim::WorkspaceSim> started(sim::SimConfig config, Add add) {
  // Must be set before the constructor runs, which makes the test PKI only when an HTTPS port is
  // present. A port chosen by the caller is kept.
  if (!config.https_port) config.https_port = 0;
  auto s = std::make_unique<sim::WorkspaceSim>(std::move(config));
  // Services go in before start(), which starts just those already in the list.
  add(*s);
  s->start();
  testing::set_test_anchor_pem(s->ca_cert_pem());
  return s;
}

}  // namespace

std::unique_ptr<sim::WorkspaceSim> start_sim(sim::SimConfig config) {
  return started(std::move(config), [](sim::WorkspaceSim&) {});
}

broker::SessionResponseBody issue_session(sim::WorkspaceSim& sim, const std::string& multiplex, bool tls) {
  const auto issued = sim.sessions().issue("demo", "", 4'000'000'000);
  broker::SessionResponseBody answer;
  answer.session_id = issued.session_id;
  answer.capability = issued.capability;
  answer.multiplex = multiplex;
  answer.multiplex_tls = tls;
  answer.expires_at = issued.expires_at;
  return answer;
}

SimWithMux start_sim_with_mux(sim::MuxServerOptions options, sim::SimConfig config) {
  SimWithMux s;
  s.sim = started(std::move(config), [&](sim::WorkspaceSim& sim) {
    auto m = std::make_unique<sim::MuxServer>(std::move(options));
    // The plain pointer is taken before ownership moves to the simulator, and is valid only as
    // long as `s.sim` lives.
    s.mux = m.get();
    sim.add_service(std::move(m));
  });
  return s;
}

SimSession start_sim_session(sim::MuxServerOptions options, sim::SimConfig config) {
  SimSession s{start_sim_with_mux(std::move(options), std::move(config)), {}};
  // The listener's address is read only now, after start_sim_with_mux() has started it.
  s.answer = issue_session(*s.sim, s.mux->address(), s.mux->tls());
  return s;
}

ChatDesk start_chat_desk() {
  ChatDesk d;
  d.desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({"chat"});
  o.answer_pings = true;
  // The desktop is shared between the listener's options and the returned struct, so a test can
  // watch the same object that serves the channel.
  o.channel_services = {d.desktop};
  d.stand_in = start_sim_with_mux(std::move(o));
  return d;
}

// Malformed JSON, a body that is no object, a missing field and a field of another type all give
// nothing; a field that is present but empty gives an empty string.
std::optional<std::string> json_field(std::string_view body, const char* name) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* f = v.as_object().if_contains(name);
  if (!f || !f->is_string()) return std::nullopt;
  return std::string(f->as_string());
}

std::optional<std::string> body_of(sim::WorkspaceSim& sim, std::string_view path) {
  for (const sim::RecordedRequest& r : sim.broker().requests()) {
    if (r.path() == path) return r.body;
  }
  return std::nullopt;
}

std::string told(std::string_view text, std::string_view expected) {
  std::size_t replaced = 0;
  for (const char32_t c : utf8::decode_all(text)) replaced += c == utf8::kReplacement ? 1 : 0;
  return std::to_string(utf8::count(text)) + " characters, " + std::to_string(text.size()) + " bytes, " +
         std::to_string(replaced) + " U+FFFD, " + (text == expected ? "the user's own" : "NOT the user's own");
}

std::string code_points(std::string_view text) {
  std::string out;
  for (const char32_t c : utf8::decode_all(text)) {
    char one[16];
    // %04X pads to four digits but does not cut longer values: 0x61 gives U+0061 and 0x1F300 gives
    // U+1F300. Even eight digits with the space, "U+" and the terminator take 12 of the 16 bytes.
    std::snprintf(one, sizeof one, "%sU+%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += one;
  }
  return out;
}

std::string closed_port_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 let the system choose, so the number has to be read while the acceptor is still open.
  auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

rt::Task<Result<rfb::RfbSessionStart, rfb::RfbSessionError>> stand_in_viewer(rt::RuntimeHandle runtime,
                                                                             rt::DuplexPipeEnd pipe) {
  // The pipe is passed as a parameter, not captured, so it lives in the coroutine's own frame
  // after the lambda object is gone. The bytes read are dropped; reading on keeps the writer from
  // stalling on a full pipe. as_tuple delivers the end of the pipe as an error code, which ends
  // the loop.
  auto reader = rt::spawn(
      runtime,
      [](rt::DuplexPipeEnd p) -> rt::Task<rfb::RfbSessionError> {
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
          auto [ec, n] = co_await p.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) co_return rfb::RfbSessionError::eof_in_integer();
        }
      }(std::move(pipe)),
      "stand_in_viewer");
  rfb::RfbSessionHandle h;
  h.server.width = 1280;
  h.server.height = 800;
  // A framebuffer as a real viewer's: the start-up hands it the window's wake-up.
  h.framebuffer = std::make_shared<rfb::GuardedFramebuffer>(h.server.width, h.server.height);
  co_return rfb::RfbSessionStart{std::move(h), std::move(reader)};
}

}  // namespace qm::simtest
