/*
 * Runs a TCP or TLS listener whose coroutines share one I/O thread, with the accept loop turning
 * every socket into a Connection. There, run() does the handshake, checks the Hello and then reads
 * frames, while writer() drains an outbox that send() fills, so answers, service frames and test
 * frames leave in one order. Link faults also pass through the writer, which places them between
 * frames. Connection state belongs to the I/O thread, so the public control calls post work there
 * and wait for the result. Counters and recorded frames are shared with other threads under
 * mutex_, and notify() wakes those waiting on them. Control calls that wait need start() to have
 * run and stop() not yet to have been called.
 */
#include "server/workspace-sim/mux_server.hpp"

#include "server/vnc-multiplex/mux_frame_async.hpp"
#include "server/workspace-sim/sim_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <future>

namespace qm::sim {

namespace asio = boost::asio;
namespace bjson = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Wall-clock time, which goes into a Pong as ts_us; it can jump when the system clock is set, so
// it does not suit measuring intervals.
std::uint64_t unix_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

}  // namespace

// Each ability becomes a key with the value true, so a name given twice appears once and an empty
// list gives an empty object. With {"print"} and the default size the result is
// {"type":"welcome","geometry":[1280,800],"channels":[0,1,2,3,4,8,9],"abilities":{"print":true}}.
std::string welcome_json(const std::vector<std::string>& abilities, std::uint32_t width, std::uint32_t height) {
  bjson::object ab;
  for (const auto& a : abilities) ab[a] = true;
  bjson::object w;
  w["type"] = "welcome";
  w["geometry"] = bjson::array{width, height};
  w["channels"] = bjson::array{0, 1, 2, 3, 4, 8, 9};
  w["abilities"] = std::move(ab);
  return bjson::serialize(w);
}

// io comes first because the acceptor is built from it and has to be destroyed before it.
struct MuxServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Filled by start() when TLS is on; a Connection chooses its stream type by whether this holds a
  // value.
  std::optional<asio::ssl::context> tls;
  // Weak, so the list does not keep a finished connection alive. Entries stay until stop() clears
  // them after joining the thread, so every walk over the list has to lock each one and skip those
  // that are gone.
  std::vector<std::weak_ptr<Connection>> connections;  // touched on the I/O thread only
  std::uint64_t next_id = 0;
};

// One client connection; lives on the I/O thread.
struct MuxServer::Connection : std::enable_shared_from_this<Connection> {
  // wake takes its executor from the socket in the initializer list, before the body moves the
  // socket into one of the two streams.
  Connection(MuxServer& s, std::uint64_t connection_id, tcp::socket socket)
      : server(s), id(connection_id), wake(socket.get_executor()) {
    if (s.impl_->tls) {
      tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *s.impl_->tls);
    } else {
      plain = std::make_unique<tcp::socket>(std::move(socket));
    }
    // The timer serves as a wake-up signal: with an expiry that is never reached, a wait on it
    // ends when someone calls cancel().
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  MuxServer& server;
  std::uint64_t id;
  // Exactly one of plain and tls is set, for the whole life of the connection.
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  // Null until welcome() opens the bridge, and so also the test for whether channel 1 is
  // forwarded.
  std::unique_ptr<tcp::socket> rfb;
  struct Outgoing {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> payload;
    bool raw = false;      // written as it is, not as a frame
    bool welcome = false;  // the Welcome: the bytes after it count toward a planned fault
  };
  std::deque<Outgoing> outbox;
  // Waited on by the writer alone (trickle() runs inside it). cancel() ends a wait in progress but
  // leaves no mark for a later one, so state has to be changed before cancelling and checked
  // before waiting.
  asio::steady_timer wake;
  bool closed = false;
  // Set when the session should end after what is queued has gone out; the writer then does the
  // closing, not run().
  bool close_after_flush = false;
  bool welcomed = false;
  // Faults: one waiting for the writer, the plan's byte count, and what a fault left.
  std::optional<LinkFault> fault_pending;
  std::optional<std::uint64_t> sent_after_welcome;  // counting once the Welcome is out
  bool plan_met = false;
  bool silent = false;        // nothing more is sent
  bool trickling = false;     // nothing more is sent but the trickle
  bool done_sending = false;  // this side has closed its direction (Fin, Abort)
  bool tls_closing = false;   // the reader sends the TLS close_notify once it stops reading

  // With TLS this is the TCP socket below the stream, so a shutdown or close on it sends no
  // close_notify.
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer b) {
    if (tls) co_return co_await tls->async_read_some(b, asio::use_awaitable);
    co_return co_await plain->async_read_some(b, asio::use_awaitable);
  }
  // Writes the whole buffer or throws. Two writes must not overlap on one stream, so callers have
  // to know that nobody else is writing.
  asio::awaitable<void> write_all(asio::const_buffer b) {
    if (tls) {
      co_await asio::async_write(*tls, b, asio::use_awaitable);
    } else {
      co_await asio::async_write(*plain, b, asio::use_awaitable);
    }
  }

  // One frame in; nothing at the end of the stream. Throws on a broken frame.
  asio::awaitable<std::optional<MuxFrameRecord>> read_frame() {
    Result<std::optional<mux::MuxFrame>, mux::ChannelError> r =
        tls ? co_await mux::read_mux_frame(*tls) : co_await mux::read_mux_frame(*plain);
    // Turns a read error into an exception so that run() leaves its loop by the same catch as for
    // a dropped connection.
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    if (!r.value()) co_return std::nullopt;
    co_return MuxFrameRecord{id, r.value()->channel, std::move(r.value()->payload)};
  }

  // Queues without waiting; the writer does the sending. Once the connection is closed or a fault
  // has ended its sending, the payload is dropped without an error, so callers need not check
  // first.
  void send(std::uint8_t channel, std::vector<std::uint8_t> payload, bool raw = false, bool is_welcome = false) {
    if (closed || silent || trickling || done_sending) return;
    outbox.push_back(Outgoing{channel, std::move(payload), raw, is_welcome});
    wake.cancel();
  }

  void inject(LinkFault fault) {
    if (closed) return;
    // A fault still waiting for the writer is replaced by the newer one.
    fault_pending = fault;
    wake.cancel();
  }

  // A reset: no FIN, no closing frame; the client's next read or write fails.
  void reset() {
    boost::system::error_code ec;
    // Linger with a zero time-out makes the close discard unsent data and send a reset in place of
    // a FIN.
    socket().set_option(asio::socket_base::linger(true, 0), ec);
    socket().close(ec);
    // The socket is already closed here, so the shutdown and close inside only set an ignored
    // error; the call is needed for the closed flag, the bridge socket and the wake-ups.
    close();
  }

  // Applies a fault from the writer (nothing else is being written); false when the
  // writer is done.
  asio::awaitable<bool> apply(LinkFault fault) {
    // Frames still queued are lost with the fault; the one before it was written in full, because
    // the writer applies faults between frames.
    outbox.clear();
    boost::system::error_code ec;
    switch (fault) {
      case LinkFault::Silent:
        // The writer keeps running so that it can still notice a close, and run() goes on reading
        // and recording what the client sends.
        silent = true;
        co_return true;
      case LinkFault::Trickle:
        trickling = true;
        co_await trickle();
        co_return false;
      case LinkFault::Reset:
        reset();
        co_return false;
      case LinkFault::Fin:
        done_sending = true;
        if (tls) {
          // The close_notify needs the stream to itself: the reader stops and sends it.
          tls_closing = true;
          // Makes the reader's pending read fail. run() then leaves its loop, finds tls_closing
          // set and does the TLS shutdown itself, so that no read is under way on the stream at
          // the same time.
          socket().cancel(ec);
        } else {
          // Closes the sending direction only, so run() can read on until the client closes.
          socket().shutdown(tcp::socket::shutdown_send, ec);
        }
        co_return false;
      case LinkFault::Abort: {
        done_sending = true;
        // A header that promises 64 bytes, and 10 of them.
        std::vector<std::uint8_t> cut = {mux::kMuxVersion, 4, 0, 0, 0, 64};
        // Gives 6 header bytes and 10 payload bytes, 16 in all; the client is still waiting for 54
        // more when the FIN arrives.
        cut.resize(cut.size() + 10, 'x');
        co_await write_all(asio::buffer(cut));
        socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return false;
      }
    }
    co_return false;
  }

  // A frame on a channel the client does not use, declared 16 MiB long, one byte at a time
  // until the connection closes: whatever is queued behind it (a Pong) never arrives.
  asio::awaitable<void> trickle() {
    // The last four bytes are the length, highest byte first: 01 00 00 00 is 16,777,216. At the
    // default of one byte every 500 ms the payload alone would take about 97 days, so the frame
    // does not end within a test.
    const std::array<std::uint8_t, mux::kMuxHeaderLen> header = {mux::kMuxVersion, 6, 0x01, 0x00, 0x00, 0x00};
    for (std::size_t i = 0; !closed; ++i) {
      const std::uint8_t byte = i < header.size() ? header[i] : 'x';
      co_await write_all(asio::buffer(&byte, 1));
      wake.expires_after(server.options_.trickle_every);
      try {
        // A cancel ends the pause early by throwing. That is swallowed and the loop condition
        // decides: after close() it stops, after another inject() it just sends the next byte
        // sooner.
        co_await wake.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
    }
  }

  // The planned fault falls due once the bytes after the Welcome reach its count.
  void check_plan() {
    // Looked at between frames, so the count may be overshot: with after_bytes at 100 and frames
    // of 60 bytes, headers included, the fault falls due at 120. With 0 it falls due as soon as
    // the Welcome is written.
    const auto& plan = server.options_.fault;
    if (!plan || plan_met || !sent_after_welcome || *sent_after_welcome < plan->after_bytes) return;
    plan_met = true;
    // A fault injected by hand goes first, and the plan is then used up without being applied.
    if (!fault_pending) fault_pending = plan->fault;
  }

  // May be called again without effect. Closing the sockets makes pending reads and writes fail,
  // which is how run() and rfb_reader() come to their end. closed is set before the cancel so that
  // the woken writer sees it, and mutex_ must not be held because notify() takes it.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    if (rfb) rfb->close(ec);
    wake.cancel();
    server.notify();
  }

  asio::awaitable<void> writer() {
    // Keeps the connection alive while this coroutine is suspended, since the server's list holds
    // weak pointers.
    auto self = shared_from_this();
    try {
      while (!closed) {
        check_plan();
        if (fault_pending) {
          const LinkFault f = *fault_pending;
          fault_pending.reset();
          if (co_await apply(f)) continue;
          co_return;  // the reader ends the connection once the client has closed
        }
        // A silent link waits here even with frames queued, yet it still obeys close_after_flush.
        if (outbox.empty() || silent) {
          if (close_after_flush) break;
          // Nothing suspends between the checks above and this wait, so on the single I/O thread a
          // cancel cannot fall in between and be missed.
          wake.expires_at(asio::steady_timer::time_point::max());
          try {
            co_await wake.async_wait(asio::use_awaitable);
          } catch (const boost::system::system_error&) {
          }
          continue;
        }
        // Taken out of the queue into a local, which keeps the bytes that the span below points to
        // alive until the write is done.
        Outgoing next = std::move(outbox.front());
        outbox.pop_front();
        const std::uint8_t channel = next.channel;
        const std::span<const std::uint8_t> bytes(next.payload);
        if (next.raw) {
          co_await write_all(asio::buffer(bytes.data(), bytes.size()));
        } else {
          Result<void, mux::ChannelError> r;
          if (tls) {
            r = co_await mux::write_mux_frame(*tls, mux::kMuxVersion, channel, bytes);
          } else {
            r = co_await mux::write_mux_frame(*plain, mux::kMuxVersion, channel, bytes);
          }
          if (!r.ok()) break;
        }
        // The order of these two lines keeps the Welcome out of its own count: the counter is
        // still empty when the Welcome gets here, and starts at 0 just after. Raw bytes add no
        // header length.
        if (sent_after_welcome) *sent_after_welcome += bytes.size() + (next.raw ? 0 : mux::kMuxHeaderLen);
        if (next.welcome) sent_after_welcome = 0;
      }
    } catch (const std::exception&) {
    }
    close();
  }

  // Each read of up to 32 KiB becomes one channel-1 frame, so frame borders follow the TCP reads
  // and not the RFB messages. The end of the stream also arrives as an exception and ends the
  // loop.
  asio::awaitable<void> rfb_reader() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(32 * 1024);
    try {
      for (;;) {
        std::size_t n = co_await rfb->async_read_some(asio::buffer(buf), asio::use_awaitable);
        send(1, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
      }
    } catch (const std::exception&) {
    }
    // The RFB server went away: the session goes with it.
    close_after_flush = true;
    wake.cancel();
  }

  bool credentials_ok(const std::string& sid, const std::string& cap) const {
    // A fixed pair overrides the session book. A sid or cap that was missing from the Hello
    // arrives here as an empty string.
    if (server.options_.credentials) return server.options_.credentials->first == sid && server.options_.credentials->second == cap;
    if (server.sim_ != nullptr) return server.sim_->sessions().check(sid, cap);
    return true;
  }

  // The Disconnect goes through the outbox and the writer closes after sending it. Until then
  // run() stays in its read loop, so frames from a refused client are still handled and recorded.
  void refuse(std::string reason) {
    bjson::object d{{"type", "disconnect"}, {"reason", std::move(reason)}};
    send(0, bytes_of(bjson::serialize(d)));
    close_after_flush = true;
    wake.cancel();
  }

  // Gives services a way to send from any thread: the payload is moved to the I/O thread and
  // queued there. The weak pointer means that a service holding the sender does not prolong the
  // connection, and a call after its end does nothing.
  FrameSender sender() {
    return [weak = weak_from_this(), ex = wake.get_executor()](std::uint8_t channel, std::vector<std::uint8_t> payload) {
      asio::post(ex, [weak, channel, p = std::move(payload)]() mutable {
        if (auto c = weak.lock()) c->send(channel, std::move(p));
      });
    };
  }

  asio::awaitable<void> welcome() {
    // The order of the queueing is the order on the wire: these frames, the Welcome, then the
    // services' first frames. Services get their sender only afterwards, so nothing they send by
    // it can overtake the Welcome.
    for (const auto& [channel, payload] : server.options_.before_welcome) send(channel, bytes_of(payload));
    send(0, bytes_of(server.options_.welcome), false, true);
    for (const auto& svc : server.options_.channel_services) {
      for (auto& [ch, payload] : svc->on_welcome(id)) send(ch, std::move(payload));
    }
    // From here on send_frame(), send_raw() and inject_fault() include this connection.
    welcomed = true;
    for (const auto& svc : server.options_.channel_services) svc->on_sender(id, sender());
    {
      // The lock ends with this block because notify() takes the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> lock(server.mutex_);
      ++server.welcomed_;
    }
    server.notify();
    if (server.options_.rfb_bridge) {
      const std::string& target = *server.options_.rfb_bridge;
      const auto colon = target.rfind(':');
      tcp::resolver resolver(wake.get_executor());
      // run() is not reading while the bridge is resolved and connected, so client frames wait in
      // the socket until then. A failure throws into run() and ends the connection.
      auto eps = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), asio::use_awaitable);
      rfb = std::make_unique<tcp::socket>(wake.get_executor());
      co_await asio::async_connect(*rfb, eps, asio::use_awaitable);
      rfb->set_option(tcp::no_delay(true));
      asio::co_spawn(wake.get_executor(), rfb_reader(), asio::detached);
    }
  }

  void on_control(const std::vector<std::uint8_t>& payload) {
    boost::system::error_code ec;
    bjson::value v = bjson::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
    // Control messages that are broken or not a ping are ignored here, but run() still passes them
    // to the services and may record them.
    if (ec || !v.is_object()) return;
    const auto& o = v.as_object();
    const auto* type = o.if_contains("type");
    const auto* n = o.if_contains("n");
    if (type == nullptr || !type->is_string() || type->as_string() != "ping" || n == nullptr) return;
    if (!server.options_.answer_pings) return;
    // n is copied back as whatever JSON value it was: {"type":"ping","n":7} is answered with type
    // "pong", n 7 and the time.
    bjson::object pong{{"type", "pong"}, {"n", *n}, {"ts_us", unix_micros()}};
    send(0, bytes_of(bjson::serialize(pong)));
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      ++server.pongs_;
    }
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    try {
      if (tls) co_await tls->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      // Started after the handshake, because both use the same TLS stream and no frame may be
      // written before it is done.
      asio::co_spawn(wake.get_executor(), writer(), asio::detached);

      auto first = co_await read_frame();
      if (!first) throw std::runtime_error("closed before hello");
      const std::string hello(first->payload.begin(), first->payload.end());
      {
        std::lock_guard<std::mutex> lock(server.mutex_);
        // Stored before any check, so hellos() also shows the first frame of a client that is then
        // refused.
        server.hellos_.push_back(hello);
      }
      server.notify();
      boost::system::error_code ec;
      bjson::value hv = bjson::parse(hello, ec);
      const bjson::object* ho = (!ec && hv.is_object()) ? &hv.as_object() : nullptr;
      // Gives an empty string for a key that is missing or not a string, and for a Hello that is
      // not a JSON object.
      auto text_of = [&](const char* key) -> std::string {
        const bjson::value* v = ho ? ho->if_contains(key) : nullptr;
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      if (first->channel != 0 || ho == nullptr || text_of("type") != "hello") {
        refuse("expected hello");
      } else if (!credentials_ok(text_of("sid"), text_of("cap"))) {
        refuse("invalid session id or capability");
      } else if (server.options_.reply_bytes) {
        // Written past the outbox, which is possible because the writer is idle: nothing has been
        // queued, and an unwelcomed connection gets no frames or faults from the control calls.
        co_await write_all(asio::buffer(*server.options_.reply_bytes));
        close();
      } else if (server.options_.answer_hello) {
        // When answer_hello is off nothing is sent, but the loop below still reads and records,
        // and the connection does not count as welcomed.
        co_await welcome();
      }

      while (!closed && !tls_closing) {
        auto frame = co_await read_frame();
        if (!frame) break;
        const std::uint8_t channel = frame->channel;
        if (channel == 0) on_control(frame->payload);
        // Without a bridge, channel-1 frames just go on to the services and the record.
        if (channel == 1 && rfb) co_await asio::async_write(*rfb, asio::buffer(frame->payload), asio::use_awaitable);
        // The answers only queue here: the writer sends them once this reader waits again,
        // by which time the frame is recorded.
        bool record = true;
        for (const auto& svc : server.options_.channel_services) {
          for (auto& [ch, payload] : svc->on_frame(*frame)) send(ch, std::move(payload));
          // One service's refusal is enough to keep the frame out of the record. The services
          // after it still get on_frame(), though their recorded() is no longer asked.
          record = record && svc->recorded(channel);
        }
        if (!record) continue;
        {
          std::lock_guard<std::mutex> lock(server.mutex_);
          // The last use of the frame, so its payload can be moved; the services above saw it
          // whole.
          server.received_.push_back(std::move(*frame));
        }
        server.notify();
      }
    } catch (const std::exception&) {
      // A broken frame or a dropped connection ends this connection only.
    }
    // Placed after the handler because co_await is not allowed inside a catch block. The
    // shutdown's error comes back as a value and is dropped, so the close below still follows.
    if (tls_closing && !closed) {
      // Sends the close_notify, then reads (dropping what comes) until the client closes.
      (void)co_await tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    // With close_after_flush set the closing is left to the writer, as closing here could cut off
    // a queued Disconnect.
    if (!close_after_flush) close();
  }
};

MuxServer::MuxServer(MuxServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// The thread has to be joined before the members it uses are destroyed, and destroying a joinable
// std::thread would end the program.
MuxServer::~MuxServer() { stop(); }

void MuxServer::start(WorkspaceSim& sim) {
  // Set before the I/O thread exists, which reads it without a lock. The pointer is not owned, so
  // the sim has to outlive the connections that check their credentials through it.
  sim_ = &sim;
  if (options_.tls && !options_.pki && sim.config().pki) options_.pki = sim.config().pki;
  start();
  // Has to follow start(), which finds out the port that address() puts in.
  sim.broker().set_mux_address(address(), options_.tls);
}

void MuxServer::start() {
  // A second call while the listener is running changes nothing.
  if (io_thread_.joinable()) return;
  if (options_.tls) {
    // Kept in options_ so that ca_cert_pem() can hand out the CA that clients need to verify this
    // listener.
    if (!options_.pki) options_.pki = make_test_pki();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options_.pki->server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(options_.pki->server_key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after the bind, so several
  // servers can run side by side.
  tcp::endpoint ep(asio::ip::make_address(options_.bind_address), 0);
  impl_->acceptor.open(ep.protocol());
  // The option affects the bind, so it has to be set between open and bind.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();

  asio::co_spawn(
      impl_->io,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          // Closing the acceptor in stop() ends the loop this way.
          if (ec) co_return;
          socket.set_option(tcp::no_delay(true));
          auto conn = std::make_shared<Connection>(*this, ++impl_->next_id, std::move(socket));
          impl_->connections.push_back(conn);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
          }
          notify();
          asio::co_spawn(impl_->io, conn->run(), asio::detached);
        }
      },
      asio::detached);
  // Started last: the accept coroutine is already queued, and without such work run() would return
  // at once.
  io_thread_ = std::thread([this] { impl_->io.run(); });
}

void MuxServer::stop() {
  if (!io_thread_.joinable()) return;
  // Posted because the connection list and the sockets belong to the I/O thread. The io.stop()
  // posted below runs after it, so every connection has been closed by then.
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& w : impl_->connections) {
      if (auto c = w.lock()) c->close();
    }
  });
  // Give the connections a moment to unwind, then stop whatever is left.
  asio::post(impl_->io, [this] { impl_->io.stop(); });
  io_thread_.join();
  impl_->connections.clear();
}

std::string MuxServer::address() const {
  std::string host = options_.advertised_host;
  if (host.empty()) host = options_.tls ? "localhost" : options_.bind_address;
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 5000
  // becomes "[::1]:5000".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port_);
}

std::string MuxServer::ca_cert_pem() const { return options_.pki ? options_.pki->ca_cert_pem : std::string(); }

// Must not be called on the I/O thread, since get() would then wait for work that this thread has
// yet to run. True means that an open, welcomed connection was found, not that the bytes have
// left.
bool MuxServer::send_frame(std::uint8_t channel, std::vector<std::uint8_t> payload) {
  std::promise<bool> done;
  auto fut = done.get_future();
  // done can be captured by reference because this function does not return before the lambda has
  // set it.
  asio::post(impl_->io, [this, channel, p = std::move(payload), &done]() mutable {
    bool any = false;
    for (auto& w : impl_->connections) {
      auto c = w.lock();
      if (!c || c->closed || !c->welcomed) continue;
      // Copied, not moved, since every connection needs its own payload.
      c->send(channel, p);
      any = true;
    }
    done.set_value(any);
  });
  return fut.get();
}

bool MuxServer::send_frame(std::uint8_t channel, std::string_view payload) { return send_frame(channel, bytes_of(payload)); }

bool MuxServer::send_raw(std::string_view bytes) {
  std::promise<bool> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [this, b = bytes_of(bytes), &done]() mutable {
    bool any = false;
    for (auto& w : impl_->connections) {
      auto c = w.lock();
      if (!c || c->closed || !c->welcomed) continue;
      // The channel number goes unused for raw bytes, which the writer sends without a header.
      c->send(0, b, true);
      any = true;
    }
    done.set_value(any);
  });
  return fut.get();
}

// Includes connections that are not welcomed yet. They are closed by the time this returns.
void MuxServer::drop_links() {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [this, &done] {
    for (auto& w : impl_->connections) {
      if (auto c = w.lock()) c->close();
    }
    done.set_value();
  });
  fut.get();
}

// Returns once the fault is handed to the connections; each writer applies it when it next gets to
// its loop, perhaps after this call has returned.
bool MuxServer::inject_fault(LinkFault fault) {
  std::promise<bool> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [this, fault, &done] {
    bool any = false;
    for (auto& w : impl_->connections) {
      auto c = w.lock();
      if (!c || c->closed || !c->welcomed) continue;
      c->inject(fault);
      any = true;
    }
    done.set_value(any);
  });
  return fut.get();
}

std::optional<LinkFault> parse_link_fault(std::string_view word) {
  // The words are matched exactly, so "Fin" gives nothing.
  if (word == "silent") return LinkFault::Silent;
  if (word == "trickle") return LinkFault::Trickle;
  if (word == "reset") return LinkFault::Reset;
  if (word == "fin") return LinkFault::Fin;
  if (word == "abort") return LinkFault::Abort;
  return std::nullopt;
}

std::size_t MuxServer::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

// Counted on the I/O thread because closed and the list are not guarded by mutex_. Connections
// still in their handshake or waiting for a Welcome count too.
std::size_t MuxServer::live_connections() const {
  std::promise<std::size_t> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [this, &done] {
    std::size_t n = 0;
    for (auto& w : impl_->connections) {
      auto c = w.lock();
      if (c && !c->closed) ++n;
    }
    done.set_value(n);
  });
  return fut.get();
}

// A running total, which does not go down when a welcomed connection closes.
std::size_t MuxServer::welcomed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return welcomed_;
}

std::vector<std::string> MuxServer::hellos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hellos_;
}

// Returns a copy, so the caller can walk it while the I/O thread goes on adding frames.
std::vector<MuxFrameRecord> MuxServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::vector<std::uint8_t>> MuxServer::received_on(std::uint8_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& f : received_) {
    if (f.channel == channel) out.push_back(f.payload);
  }
  return out;
}

std::size_t MuxServer::pongs_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pongs_;
}

// Takes mutex_ itself, so callers have to change their state first and release the lock before
// calling.
void MuxServer::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

bool MuxServer::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
  return wait_for_change(mutex_, changed_, ready, timeout);
}

}  // namespace qm::sim
