// The session runner: starts the link's seven tasks and watches the three that carry the
// link itself. Whichever of those ends first ends the session; the runner then stops
// the four senders and finishes, leaving the other two to end on their own terms.
#include "client/core/link/mux_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "client/core/base/log.hpp"

namespace qm::mux {

namespace asio = boost::asio;

namespace {

template <typename T>
std::optional<rt::Receiver<T>> outbound_of(std::optional<MuxChannelLink<T>>& link) {
  if (!link) return std::nullopt;
  return std::move(link->outbound);
}

template <typename T>
std::optional<rt::Sender<T>> inbound_of(std::optional<MuxChannelLink<T>>& link) {
  if (!link) return std::nullopt;
  return std::move(link->inbound);
}

// A workspace that stopped answering: the log and the link's end say so.
std::function<void()> silence_report(std::chrono::milliseconds limit, LinkEnded on_link_ended) {
  return [limit, ended = std::move(on_link_ended)] {
    const std::string text = duration_text(limit);
    log::warn("quillmarsh_client_core", "multiplex link silent", {{"silent_for", text}});
    if (ended) ended("the workspace stopped answering (no reply for " + text + ")");
  };
}

}  // namespace

asio::awaitable<void> run_multiplex_session(rt::RuntimeHandle rt, MuxSessionInputs in) {
  // Start from a fresh turn of the executor: a task spawned from a worker thread can
  // begin inside its spawner's call, and spawning from there must not re-enter it.
  co_await asio::post(asio::use_awaitable);
  // Without pings an idle workspace sends nothing at all: there is no deadline then.
  std::shared_ptr<LinkLiveness> liveness;
  if (in.ping_interval_secs > 0 && in.silence_limit.count() > 0) {
    liveness = LinkLiveness::watch(in.stream, in.silence_limit, silence_report(in.silence_limit, in.on_link_ended));
  }
  auto writer = std::make_shared<MuxWriter>(in.stream, in.on_link_ended);
  auto pending = std::make_shared<PendingPings>();
  std::shared_ptr<MuxStats> stats = in.stats;

  auto bridge = rt::spawn(rt, mux_rfb_bridge_task(in.rfb_pipe, writer, stats), "mux_rfb_bridge_task");
  auto printer = rt::spawn(rt, mux_printer_sender_task(outbound_of(in.printer), writer), "mux_printer_sender_task");
  auto clipboard = rt::spawn(rt, mux_clipboard_sender_task(outbound_of(in.clipboard), writer), "mux_clipboard_sender_task");
  auto file = rt::spawn(rt, mux_file_sender_task(outbound_of(in.file), writer, stats), "mux_file_sender_task");
  auto chat = rt::spawn(rt, mux_chat_sender_task(outbound_of(in.chat), writer), "mux_chat_sender_task");

  DemuxInputs demux_in;
  demux_in.stats = stats;
  demux_in.printer = inbound_of(in.printer);
  demux_in.clipboard = inbound_of(in.clipboard);
  demux_in.file = inbound_of(in.file);
  demux_in.audio = std::move(in.audio);
  demux_in.chat = inbound_of(in.chat);
  demux_in.stream = std::move(in.stream);
  demux_in.pipe = std::move(in.rfb_pipe);
  demux_in.pending_pings = pending;
  demux_in.liveness = std::move(liveness);
  demux_in.on_link_ended = std::move(in.on_link_ended);
  auto demux = rt::spawn(rt, mux_demux_task(std::move(demux_in)), "mux_demux_task");
  auto ping = rt::spawn(rt, mux_ping_task(in.ping_interval_secs, std::move(pending), std::move(writer)), "mux_ping_task");

  // The senders stop with the runner, however it finishes (even if it is cancelled).
  struct StopSenders {
    std::function<void()> stop;
    ~StopSenders() { stop(); }
  } stop_senders{[&] {
    printer.abort();
    clipboard.abort();
    file.abort();
    chat.abort();
  }};

  // Any end counts: a normal return, a panic or a cancellation.
  co_await rt::first_of(bridge, demux, ping);
}

void MuxLinkCloser::close() const {
  if (auto s = stream_.lock()) s->shutdown();
  if (auto p = pipe_.lock()) p->close();
}

}  // namespace qm::mux
