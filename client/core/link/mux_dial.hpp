#pragma once
// Dialling a granted workspace session: TCP (no-delay, keepalive) to the multiplex
// "host:port", TLS with the host as server name when the session answer asks for it, then
// Hello on the control channel and frames read until the server's Welcome.
//
// The whole of it (dial, TLS handshake and the wait for the Welcome) is bounded by one
// time-out, 20 seconds unless a caller gives another, so a silent or stalled server never
// leaves the user on the connecting screen.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/link/abilities.hpp"
#include "client/core/base/error.hpp"
#include "client/core/base/result.hpp"
#include "client/core/broker/broker_answers.hpp"
#include "client/core/link/control_msg.hpp"
#include "client/core/link/mux_stream.hpp"
#include "client/core/link/session_welcome.hpp"
#include "client/core/runtime/runtime.hpp"

namespace qm::mux {

// What the link takes from the broker's session answer.
struct MuxConnectConfig {
  std::string multiplex;  // "host:port"
  std::string sid;
  std::string cap;
  bool tls = false;

  static MuxConnectConfig from(const broker::SessionResponseBody& answer);
};


// Why a dial or handshake failed. Display texts: "I/O: {}", "multiplex: {}",
// "protocol: {}", "auth: {}", or for Other its message alone. A failed dial is an Other
// that names the address; what the system said of it (refused, no route, timed out, not
// an address) is its cause, kept for the log and not shown.
class HandshakeError {
 public:
  enum class Kind : std::uint8_t { Io, Multiplex, Protocol, Auth, Other };

  static HandshakeError io(IoError e) { return HandshakeError(Kind::Io, e.message(), {}); }
  static HandshakeError multiplex(std::string channel_error) { return HandshakeError(Kind::Multiplex, std::move(channel_error), {}); }
  static HandshakeError protocol(std::string text) { return HandshakeError(Kind::Protocol, std::move(text), {}); }
  static HandshakeError auth(std::string text) { return HandshakeError(Kind::Auth, std::move(text), {}); }
  static HandshakeError other(std::string message, std::string cause) {
    return HandshakeError(Kind::Other, std::move(message), std::move(cause));
  }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  std::string display() const;
  // What the session start-up reports: "multiplex: " and the display.
  std::string start_error_text() const { return "multiplex: " + display(); }

 private:
  HandshakeError(Kind k, std::string text, std::string cause) : kind_(k), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  std::string cause_;
};

inline constexpr std::chrono::milliseconds kDialTimeout{20000};

// The session socket's TCP keepalive and user time-out (set on TLS sessions too).
inline constexpr int kKeepaliveIdleSecs = 15;
inline constexpr int kKeepaliveIntervalSecs = 5;
inline constexpr int kKeepaliveProbes = 3;
inline constexpr int kUserTimeoutMs = 45000;

struct DialOptions {
  std::chrono::milliseconds timeout = kDialTimeout;
};

struct DialedSession {
  std::shared_ptr<MuxStream> stream;
  SessionWelcome welcome;
};

// The opening of a session: connect, TLS, Hello, Welcome. Runs on the calling
// task's executor; a name look-up runs on the runtime's pool for blocking work. Logs a
// warning naming the address when the session is not TLS.
boost::asio::awaitable<Result<DialedSession, HandshakeError>> dial_session(rt::RuntimeHandle runtime, MuxConnectConfig config,
                                                                           DialOptions options = {});

// A TLS server name must be an IP address literal or a DNS name: labels of letters,
// digits, '-' and '_', 1 to 63 bytes, not starting or ending with '-', at most 253 bytes
// in all (one trailing dot allowed), and a last label that is not all digits.
bool is_valid_dns_name(std::string_view host);

}  // namespace qm::mux
