#include "client/core/link/mux_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/x509.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/link/mux_frame_io.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/core/tls/trust_anchors.hpp"

namespace qm::mux {

namespace asio = boost::asio;

namespace {

auto tuple_token() { return asio::as_tuple(asio::use_awaitable); }

IoError io_error_of(const boost::system::error_code& ec) { return IoError::from_error_code(std::error_code(ec)); }

// A cancelled wait (the time-out, or the start-up's own cancellation) unwinds as such.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) rt::throw_cancelled();
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" as the system resolver takes it: the port after the last ':'; a bracketed
// IPv6 literal keeps its brackets out of the host.
Result<HostPort, IoError> split_host_port(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Err(IoError(IoErrorKind::InvalidInput, "invalid socket address"));
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Err(IoError(IoErrorKind::InvalidInput, "invalid port value"));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// The system resolver, on threads kept for it: a look-up never holds up a worker nor
// waits behind other blocking work, a time-out can give up on it while it still runs,
// and a dead or hostile resolver holds at most the lane's threads.
constexpr rt::BlockingLane kResolverLane{"qm-rt-resolve", 4};

Result<std::vector<tcp::endpoint>, IoError> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Err(IoError::from_errno(errno));
    return Err(IoError(IoErrorKind::Other, ::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Err(IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
  return out;
}

asio::awaitable<Result<std::vector<tcp::endpoint>, IoError>> resolve(const rt::RuntimeHandle& runtime,
                                                                     std::string_view multiplex) {
  auto hp = split_host_port(multiplex);
  if (!hp.ok()) co_return Err(hp.error());
  boost::system::error_code lit_ec;
  auto literal = asio::ip::make_address(hp->host, lit_ec);
  if (!lit_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, hp->port)};
  auto job = rt::spawn_blocking(
      runtime, kResolverLane, [host = hp->host, port = hp->port] { return lookup(host, port); }, "resolve multiplex");
  // A dial given up (its time-out, a new sign-in) gives up a look-up still queued.
  rt::AbortOnExit give_up(job.abort_handle());
  auto done = co_await job.join();
  if (!done.finished() || !done.value) co_return Err(IoError(IoErrorKind::Other, "name resolution did not finish"));
  co_return std::move(*done.value);
}

// Tries the addresses in the resolver's order; the last failure is the result.
asio::awaitable<Result<tcp::socket, IoError>> connect_any(const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  IoError last(IoErrorKind::InvalidInput, "could not resolve to any address");
  for (const auto& ep : endpoints) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(ep, tuple_token());
    throw_if_aborted(ec);
    if (!ec) co_return std::move(socket);
    last = io_error_of(ec);
  }
  co_return Err(last);
}

// TCP keepalive and a user time-out, for the times the link waits on nothing the
// workspace must answer (its reader held up by a consumer): probes start after 15 s of
// quiet, one every 5 s, and a peer that acknowledges neither them nor the data sent for
// 45 s ends the connection (unacknowledged data alone would take minutes of
// retransmissions). Failures are ignored: the session's own silence limit still holds.
void enable_keepalive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepaliveIdleSecs), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepaliveIntervalSecs), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(kKeepaliveProbes), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(kUserTimeoutMs), ignored);
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return "TLS handshake failed: certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  }
  return "TLS handshake failed: " + ec.message();
}

asio::awaitable<Result<std::shared_ptr<MuxStream>, HandshakeError>> start_tls(tcp::socket socket, const std::string& multiplex) {
  const auto colon = multiplex.find(':');
  if (colon == std::string::npos) co_return Err(HandshakeError::protocol("multiplex must be host:port"));
  const std::string host = multiplex.substr(0, colon);
  if (!is_ip_literal(host) && !is_valid_dns_name(host)) {
    co_return Err(HandshakeError::protocol("invalid SNI host " + host + ": invalid dns name"));
  }
  auto native_ctx = tls::make_client_ctx();
  if (!native_ctx.ok()) co_return Err(HandshakeError::io(IoError(IoErrorKind::Other, native_ctx.error())));
  auto ctx = std::make_unique<asio::ssl::context>(native_ctx.value().release());
  auto stream = std::make_unique<TlsStream>(std::move(socket), *ctx);
  auto prepared = tls::prepare_client_ssl(stream->native_handle(), host);
  if (!prepared.ok()) co_return Err(HandshakeError::io(IoError(IoErrorKind::Other, prepared.error())));
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, tuple_token());
  throw_if_aborted(ec);
  if (ec) co_return Err(HandshakeError::io(IoError(IoErrorKind::Other, tls_failure_text(ec, stream->native_handle()))));
  co_return MuxStream::tls(std::move(ctx), std::move(stream));
}

asio::awaitable<Result<DialedSession, HandshakeError>> handshake(rt::RuntimeHandle runtime, MuxConnectConfig cfg) {
  auto endpoints = co_await resolve(runtime, cfg.multiplex);
  if (!endpoints.ok()) co_return Err(HandshakeError::other("dial multiplex " + cfg.multiplex, endpoints.error().message()));
  auto socket = co_await connect_any(endpoints.value());
  if (!socket.ok()) co_return Err(HandshakeError::other("dial multiplex " + cfg.multiplex, socket.error().message()));
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  enable_keepalive(*socket);

  std::shared_ptr<MuxStream> stream;
  if (cfg.tls) {
    auto tls = co_await start_tls(std::move(socket.value()), cfg.multiplex);
    if (!tls.ok()) co_return Err(tls.error());
    stream = std::move(tls.value());
  } else {
    stream = MuxStream::plain(std::move(socket.value()));
  }

  ControlMsg hello = ControlMsg::Hello{.sid = cfg.sid, .cap = cfg.cap};
  auto hello_bytes = session_control_serializer(hello);
  if (!hello_bytes.ok()) co_return Err(HandshakeError::protocol("hello JSON: " + hello_bytes.error().text()));
  auto sent = co_await write_frame_or_error(*stream, 0, std::move(hello_bytes.value()));
  if (!sent.ok()) co_return Err(HandshakeError::multiplex(sent.error()));

  for (;;) {
    auto frame = co_await read_frame_or_error(*stream);
    if (!frame.ok()) co_return Err(HandshakeError::multiplex(frame.error()));
    if (!frame.value()) co_return Err(HandshakeError::protocol("multiplex closed before welcome"));
    const MuxFrame& f = *frame.value();
    if (f.channel != 0) {
      co_return Err(HandshakeError::protocol("first frame from server was on channel " + std::to_string(f.channel) +
                                             ", expected control"));
    }
    auto msg = parse_control_msg(f.payload);
    if (!msg.ok()) co_return Err(HandshakeError::protocol("welcome JSON: " + msg.error().text()));
    if (const auto* w = std::get_if<ControlMsg::Welcome>(&msg.value())) {
      co_return DialedSession{std::move(stream), SessionWelcome::from(*w)};
    }
    if (const auto* d = std::get_if<ControlMsg::Disconnect>(&msg.value())) {
      co_return Err(HandshakeError::auth("server refused: " + d->reason));
    }
    // Hello, Ping and Pong before the welcome are skipped.
  }
}

}  // namespace

MuxConnectConfig MuxConnectConfig::from(const broker::SessionResponseBody& answer) {
  return MuxConnectConfig{answer.multiplex, answer.session_id, answer.capability, answer.multiplex_tls};
}

SessionWelcome SessionWelcome::from(const ControlMsg::Welcome& w) {
  return SessionWelcome{w.channels, w.client_preferences, w.geometry, w.abilities, w.encoder_preference};
}

std::string HandshakeError::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O: " + text_;
    case Kind::Multiplex: return "multiplex: " + text_;
    case Kind::Protocol: return "protocol: " + text_;
    case Kind::Auth: return "auth: " + text_;
    case Kind::Other: return text_;
  }
  return text_;
}

bool is_valid_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  std::string_view last;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    start = dot + 1;
  }
  for (char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;  // an all-digit last label would read as an address
}

asio::awaitable<Result<DialedSession, HandshakeError>> dial_session(rt::RuntimeHandle runtime, MuxConnectConfig config,
                                                                  DialOptions options) {
  // Start from a fresh turn of the executor: a task spawned from a worker thread can
  // begin inside its spawner's call, and the look-up below must not re-enter it.
  co_await asio::post(asio::use_awaitable);
  if (!config.tls) {
    log::warn("quillmarsh", "multiplex session without TLS", {{"multiplex", config.multiplex}});
  }
  auto timed = co_await rt::with_timeout(options.timeout, handshake(std::move(runtime), std::move(config)));
  if (!timed.ok()) {
    co_return Err(HandshakeError::io(IoError(
        IoErrorKind::TimedOut, "no session welcome within " + duration_text(options.timeout) + " (dial, TLS handshake and welcome)")));
  }
  co_return std::move(timed.value());
}

}  // namespace qm::mux
