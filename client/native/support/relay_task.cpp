#include "client/native/support/relay_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <variant>

#include "client/core/base/log.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/core/tls/trust_anchors.hpp"
#include "relay_wire/event.hpp"
#include "relay_wire/payload.hpp"

namespace qm::native {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Executor = rt::Strand;
using TcpStream = beast::basic_stream<tcp, Executor>;
using PlainWs = websocket::stream<TcpStream>;
using TlsWs = websocket::stream<asio::ssl::stream<TcpStream>>;

constexpr const char* kTarget = "quillmarsh";

// The relay and the endpoint decide how many messages come and how often the relay
// connection ends; the reconnect loop follows at once.
log::RateLimited size_mismatch(log::Level::Debug, kTarget, "qel-support: compressed frame dimensions differ from metadata");
log::RateLimited frame_received(log::Level::Info, kTarget, "qel-support: received native endpoint frame");
log::RateLimited invalid_frame(log::Level::Debug, kTarget, "qel-support: ignored invalid endpoint relay frame");
log::RateLimited unsupported_message(log::Level::Debug, kTarget, "qel-support: ignored unsupported endpoint relay message");
log::RateLimited relay_connecting(log::Level::Info, kTarget, "qel-support: connecting native endpoint relay");
log::RateLimited relay_connect_failed(log::Level::Warn, kTarget, "qel-support: endpoint relay connect failed; retrying");
log::RateLimited relay_connected(log::Level::Info, kTarget, "qel-support: native endpoint relay connected; waiting for frames");
log::RateLimited relay_closed(log::Level::Warn, kTarget, "qel-support: endpoint relay closed; reconnecting");
log::RateLimited read_failed(log::Level::Warn, kTarget, "qel-support: endpoint relay read failed; reconnecting");
constexpr std::uint64_t kMaxMessageBytes = relay::kMaxWireMessageBytes;
// A raw 1440p frame as Base64 is about 20 MB.
constexpr std::size_t kKeptReadBufferBytes = 32u << 20;

auto tuple_token() { return asio::as_tuple(asio::use_awaitable); }

void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) rt::throw_cancelled();
}

struct ReadOutcome {
  enum class Kind : std::uint8_t { Message, Closed, Ended, Failed } kind = Kind::Message;
  std::string_view message;  // in the connection's read buffer, until the next read
  std::string error;         // the read error's text
};

// One open relay connection; reads and writes run on the connection's strand, one read
// and one write at a time (the relay task reads, the writer task writes).
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  virtual rt::Task<ReadOutcome> read() = 0;
  virtual rt::Task<bool> write_text(const std::string& text) = 0;
};

template <typename Ws>
class BeastConnection final : public RelayConnection {
 public:
  BeastConnection(std::unique_ptr<asio::ssl::context> ctx, std::unique_ptr<Ws> ws)
      : ctx_(std::move(ctx)), ws_(std::move(ws)) {}

  rt::Task<ReadOutcome> read() override {
    buffer_.clear();
    // A rare huge message (a raw frame of a large screen) leaves no buffer of its size
    // behind; one of a stream's usual size stays for the next message.
    if (buffer_.capacity() > kKeptReadBufferBytes) buffer_.shrink_to_fit();
    auto [ec, n] = co_await ws_->async_read(buffer_, tuple_token());
    (void)n;
    throw_if_aborted(ec);
    // The message is parsed where it was read: a copy of a 1080p frame's text was a
    // fresh half-megabyte allocation per frame.
    if (!ec) {
      const auto data = buffer_.cdata();
      co_return ReadOutcome{ReadOutcome::Kind::Message, {static_cast<const char*>(data.data()), data.size()}, {}};
    }
    if (ec == websocket::error::closed) co_return ReadOutcome{ReadOutcome::Kind::Closed, {}, {}};
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return ReadOutcome{ReadOutcome::Kind::Ended, {}, {}};
    co_return ReadOutcome{ReadOutcome::Kind::Failed, {}, ec.message()};
  }

  rt::Task<bool> write_text(const std::string& text) override {
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), tuple_token());
    (void)n;
    throw_if_aborted(ec);
    co_return !ec;
  }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buffer_;
};

template <typename Ws>
void set_ws_options(Ws& ws, const RelayTimings& t) {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = t.connect_timeout;
  opt.idle_timeout = t.idle_timeout;
  opt.keep_alive_pings = true;
  ws.set_option(opt);
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
}

std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return "certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  return ec.message();
}

rt::Task<Result<std::unique_ptr<RelayConnection>, std::string>> connect_relay(Executor strand, const RelayUrlParts& url,
                                                                              const RelayTimings& t) {
  tcp::resolver resolver(strand);
  auto [rec, found] = co_await resolver.async_resolve(url.host, url.port, tuple_token());
  throw_if_aborted(rec);
  if (rec) co_return Err(rec.message());
  if (found.empty()) co_return Err(std::string("could not resolve to any address"));

  if (!url.tls) {
    auto ws = std::make_unique<PlainWs>(strand);
    auto& lowest = beast::get_lowest_layer(*ws);
    lowest.expires_after(t.connect_timeout);
    auto [cec, ep] = co_await lowest.async_connect(found, tuple_token());
    (void)ep;
    throw_if_aborted(cec);
    if (cec) co_return Err(cec.message());
    lowest.expires_never();  // the WebSocket's own time-outs take over
    set_ws_options(*ws, t);
    auto [hec] = co_await ws->async_handshake(url.host_header, url.target, tuple_token());
    throw_if_aborted(hec);
    if (hec) co_return Err(hec.message());
    co_return std::unique_ptr<RelayConnection>(new BeastConnection<PlainWs>(nullptr, std::move(ws)));
  }

  auto native = tls::make_client_ctx();
  if (!native.ok()) co_return Err(native.error());
  auto ctx = std::make_unique<asio::ssl::context>(native.value().release());
  auto ws = std::make_unique<TlsWs>(strand, *ctx);
  auto prepared = tls::prepare_client_ssl(ws->next_layer().native_handle(), url.host);  // SNI and host-name check
  if (!prepared.ok()) co_return Err(prepared.error());
  auto& lowest = beast::get_lowest_layer(*ws);
  lowest.expires_after(t.connect_timeout);
  auto [cec, ep] = co_await lowest.async_connect(found, tuple_token());
  (void)ep;
  throw_if_aborted(cec);
  if (cec) co_return Err(cec.message());
  auto [tec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, tuple_token());
  throw_if_aborted(tec);
  if (tec) co_return Err(tls_failure_text(tec, ws->next_layer().native_handle()));
  lowest.expires_never();
  set_ws_options(*ws, t);
  auto [hec] = co_await ws->async_handshake(url.host_header, url.target, tuple_token());
  throw_if_aborted(hec);
  if (hec) co_return Err(hec.message());
  co_return std::unique_ptr<RelayConnection>(new BeastConnection<TlsWs>(std::move(ctx), std::move(ws)));
}

rt::Task<void> relay_writer_task(std::shared_ptr<RelayConnection> conn, rt::Receiver<std::string> queue) {
  for (;;) {
    std::optional<std::string> text = co_await queue.recv();
    if (!text) co_return;
    if (!co_await conn->write_text(*text)) co_return;
  }
}

void log_size_mismatch(const support::SizeMismatch& m) {
  size_mismatch({{"expected_width", m.expected_width},
                 {"expected_height", m.expected_height},
                 {"actual_width", m.actual_width},
                 {"actual_height", m.actual_height}});
}

// The pixels of a frame the state has let go of, to decode the next frame into: only
// when no reader holds it any more (the view holds its copy only while it draws) and
// they have the size the frame that replaced it is kept at, which is what the stream's
// next frame needs; else they go now. The frame was made mutable by record_frame, so
// moving its pixels out is sound.
std::vector<std::uint8_t> reclaim_pixels(std::shared_ptr<const RelayFrame> old, std::size_t kept_bytes) {
  if (!old || old.use_count() != 1 || old->rgba.size() != kept_bytes) return {};
  return std::move(std::const_pointer_cast<RelayFrame>(old)->rgba);
}

// What the decoder takes next, under the state's lock: the newest frame waiting, else
// the frame shown when the view's size now keeps it at another size (the window grew or
// shrank while the endpoint's screen stood still); none when there is nothing to do.
std::shared_ptr<const QueuedFrame> next_to_decode(EndpointRelayState& s, support::PixelSize bound) {
  if (s.next_frame) return std::move(s.next_frame);
  if (!s.shown_source || !s.frame) return nullptr;
  // The image's own size, which a compressed frame may give otherwise than declared.
  const support::PixelSize own{static_cast<std::uint32_t>(s.frame->width), static_cast<std::uint32_t>(s.frame->height)};
  return support::fitted_size(own, bound) == s.shown_kept ? nullptr : s.shown_source;
}

// One decoder runs at a time (EndpointRelayState::decoding).
constexpr rt::BlockingLane kDecoderLane{"qm-rt-decode", 1};

// The decoder: decodes on its lane's thread (never on the two workers, nor the GUI
// thread, nor behind other blocking work) until nothing is left to decode. A frame
// larger than the view is scaled down to the view's size as it is decoded, so what is
// kept (and uploaded, and drawn) is in proportion to the window, not to the endpoint's
// screen. The decoding thread stores the
// frame itself, so the view sees it without waiting for a worker. The replaced frame's
// pixels are decoded into next time: clearing (and often mapping) a fresh 8 MB buffer for
// every 1080p frame was a large share of the decode thread's time.
void decode_frames(EndpointRelayState& s) {
  for (;;) {
    std::shared_ptr<const QueuedFrame> queued;
    support::PixelSize bound;
    std::vector<std::uint8_t> storage;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      bound = s.view_pixels.width == 0 || s.view_pixels.height == 0 ? kUnseenViewPixels : s.view_pixels;
      if (!s.stopped) queued = next_to_decode(s, bound);
      if (!queued) {
        s.decoding = false;
        return;
      }
      storage = std::move(s.decode_spare);
    }
    const auto& frame = queued->frame;
    auto decoded = support::decode_capture_frame_fitted(std::move(storage), frame.codec, frame.width, frame.height,
                                                        frame.bytes, bound, support::kMaxImageSide, log_size_mismatch);
    if (!decoded.ok()) {
      record_frame_failed(s, decoded.error());
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.shown_source == queued) s.shown_source.reset();  // not tried again
      continue;
    }
    const support::PixelSize kept{static_cast<std::uint32_t>(decoded->pixel_width),
                                  static_cast<std::uint32_t>(decoded->pixel_height)};
    auto old = record_frame(s, frame.width, frame.height, frame.frame_id, std::move(decoded.value()));
    auto spare = reclaim_pixels(std::move(old), kept.bytes());
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.decode_spare = std::move(spare);
      if (!s.stopped) {
        s.shown_source = queued;
        s.shown_kept = kept;
      }
    }
    if (frame.frame_id < 4 || frame.frame_id % 120 == 0) {
      const RelayRoute& route = queued->route;
      frame_received({{"endpoint_id", route.endpoint_id},
                      {"session_id", route.session_id},
                      {"join_id", route.join_id},
                      {"frame_id", frame.frame_id},
                      {"width", frame.width},
                      {"height", frame.height},
                      {"codec", frame.codec}});
    }
  }
}

void handle_message(const std::shared_ptr<EndpointRelayState>& state, const EndpointRelayLaunch& launch,
                    std::string_view bytes) {
  auto parsed = relay::parse_relay_wire_message(bytes, kMaxMessageBytes);
  if (!parsed.ok()) {
    invalid_frame({{"endpoint_id", launch.endpoint_id}, {"error", parsed.error().text()}});
    return;
  }
  RelayRoute route{parsed->endpoint_id, parsed->session_id, parsed->join_id, parsed->operator_id};
  record_route(*state, route);
  auto event = relay::decode_relay_payload(std::move(parsed->message));
  if (!event.ok()) {
    unsupported_message({{"endpoint_id", launch.endpoint_id}, {"error", event.error().text()}});
    return;
  }
  if (auto* frame = std::get_if<relay::event::CaptureFrame>(&event.value())) {
    queue_frame(*state, std::make_shared<const QueuedFrame>(QueuedFrame{std::move(*frame), std::move(route)}));
  }
}

// Aborts the writer when the connection's scope ends, however it ends.
struct WriterGuard {
  rt::JoinHandle<void> writer;
  ~WriterGuard() { writer.abort(); }
};

}  // namespace

Result<RelayUrlParts, std::string> split_relay_url(std::string_view url) {
  RelayUrlParts p;
  if (url.rfind("wss://", 0) == 0) {
    url.remove_prefix(6);
  } else if (url.rfind("ws://", 0) == 0) {
    p.tls = false;
    url.remove_prefix(5);
  } else {
    return Err(std::string("relay URL scheme is not ws or wss"));
  }
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  p.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (p.target.front() == '?') p.target.insert(0, "/");
  p.host_header = std::string(authority);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string("relay URL has an unclosed IPv6 literal"));
    p.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return Err(std::string("relay URL has no host"));
  p.port = port.empty() ? (p.tls ? "443" : "80") : std::string(port);
  return p;
}

rt::Task<void> endpoint_relay_task(rt::RuntimeHandle runtime, rt::Strand strand, EndpointRelayLaunch launch,
                                   RelayTimings timings) {
  EndpointRelayState& state = *launch.state;
  std::uint32_t attempt = 0;
  const auto url = split_relay_url(launch.url);
  for (;;) {
    relay_connecting({{"endpoint_id", launch.endpoint_id},
                      {"session_id", launch.session_id},
                      {"join_id", launch.join_id},
                      {"attempt", attempt}});
    Result<std::unique_ptr<RelayConnection>, std::string> connected =
        url.ok() ? co_await connect_relay(strand, url.value(), timings) : Result<std::unique_ptr<RelayConnection>, std::string>(Err(url.error()));
    if (!connected.ok()) {
      if (attempt != UINT32_MAX) ++attempt;
      relay_connect_failed({{"endpoint_id", launch.endpoint_id},
                            {"session_id", launch.session_id},
                            {"join_id", launch.join_id},
                            {"attempt", attempt},
                            {"error", connected.error()}});
      record_connect_failed(state, attempt, connected.error());
      co_await rt::sleep_for(timings.retry_after_failure);
      continue;
    }
    attempt = 0;
    record_connected(state);
    relay_connected(
        {{"endpoint_id", launch.endpoint_id}, {"session_id", launch.session_id}, {"join_id", launch.join_id}});
    std::shared_ptr<RelayConnection> conn = std::move(connected.value());
    auto [tx, rx] = rt::make_channel<std::string>(kRelayOutboundCapacity);
    record_sender(state, tx);
    std::string close_reason = "Endpoint relay socket closed";
    {
      WriterGuard guard{rt::spawn_on(runtime, strand, relay_writer_task(conn, std::move(rx)), "relay writer")};
      for (bool open = true; open;) {
        ReadOutcome r = co_await conn->read();
        switch (r.kind) {
          case ReadOutcome::Kind::Message:
            handle_message(launch.state, launch, r.message);
            break;
          case ReadOutcome::Kind::Closed:
            close_reason = "Endpoint relay closed";
            relay_closed(
                {{"endpoint_id", launch.endpoint_id}, {"session_id", launch.session_id}, {"join_id", launch.join_id}});
            open = false;
            break;
          case ReadOutcome::Kind::Failed:
            close_reason = "Endpoint relay read failed: " + r.error;
            read_failed({{"endpoint_id", launch.endpoint_id},
                         {"session_id", launch.session_id},
                         {"join_id", launch.join_id},
                         {"error", r.error}});
            open = false;
            break;
          case ReadOutcome::Kind::Ended:
            open = false;
            break;
        }
      }
      record_connection_ended(state, close_reason);
    }  // the writer is aborted here; texts still queued are not sent
    co_await rt::sleep_for(timings.pause_after_close);
  }
}

void spawn_endpoint_relay_with(EndpointRelayLaunch launch, RelayTimings timings) {
  auto state = launch.state;
  auto runtime = launch.runtime;
  if (runtime.is_shut_down()) return;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->start_decoder = [runtime, weak = std::weak_ptr<EndpointRelayState>(state)] {
      rt::spawn_blocking(
          runtime, kDecoderLane,
          [weak] {
            if (auto s = weak.lock()) decode_frames(*s);
          },
          "decode capture frames");
    };
  }
  auto strand = rt::make_strand(runtime);
  auto handle = rt::spawn_on(runtime, strand, endpoint_relay_task(runtime, strand, std::move(launch), timings),
                             "endpoint relay");
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->stopped) {
    handle.abort();
    return;
  }
  state->task = handle.abort_handle();
}

void spawn_endpoint_relay(EndpointRelayLaunch launch) { spawn_endpoint_relay_with(std::move(launch), RelayTimings{}); }

void stop_endpoint_relay(EndpointRelayState& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stopped = true;
  s.task.abort();
  s.sender.reset();
  s.next_frame.reset();
  s.shown_source.reset();
}

}  // namespace qm::native
