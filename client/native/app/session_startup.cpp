#include "client/native/app/session_startup.hpp"

#include <charconv>

#include "client/core/base/env.hpp"
#include "client/core/base/error.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/chat/chat_task.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/native/app/account_setup.hpp"
#include "client/native/app/clipboard_file_uploads.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/audio/audio_playback.hpp"
#include "client/native/clipboard/clipboard_sync.hpp"
#include "client/native/files/inbound_file_handler.hpp"
#include "client/native/printing/printer_task.hpp"
#include "client/native/session/refresh_nudges.hpp"
#include "client/native/settings/settings.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh";

// The runner as the start-up spawns it: the keep-alive period fixed, the result dropped.
rt::Task<void> session_runner_task(rt::RuntimeHandle runtime, mux::MuxSessionInputs in) {
  co_await mux::run_multiplex_session(std::move(runtime), std::move(in));
}

}  // namespace

SessionConsumers default_session_consumers() {
  SessionConsumers c;
  c.run_rfb_session = [](rt::RuntimeHandle runtime, rt::DuplexPipeEnd pipe) {
    return rfb::run_rfb_session(std::move(runtime), std::move(pipe));
  };
  c.start_printer_task = [](rt::RuntimeHandle runtime, rt::Receiver<PrinterFrame> inbound, rt::Sender<PrinterFrame> outbound,
                            std::shared_ptr<PrintBoard> board) {
    start_printer_task(std::move(runtime), std::move(inbound), std::move(outbound), std::move(board));
  };
  c.spawn_audio_playback = [](rt::RuntimeHandle runtime, rt::Receiver<MuxPayload> audio) {
    (void)audio::spawn_audio_playback(runtime, std::move(audio));
  };
  c.start_inbound_file_handler = [](rt::RuntimeHandle runtime, std::shared_ptr<SharedTransferBoard> board,
                                    rt::Sender<MuxPayload> outbound, Abilities abilities, rt::Receiver<MuxPayload> inbound,
                                    InboundFileOptions options) {
    native::start_inbound_file_handler(std::move(runtime), std::move(board), std::move(outbound), abilities,
                                       std::move(inbound), options);
  };
  c.start_clipboard_sync = [](rt::RuntimeHandle, ClipboardLinks links) { start_clipboard_sync_thread(std::move(links)); };
  c.clipboard_uploads = clipboard_file_upload_hooks();
  c.start_refresh_nudges = [](rt::RuntimeHandle runtime, std::shared_ptr<SessionLinks> links,
                              std::shared_ptr<const rfb::RfbSessionHandle> rfb) {
    (void)rt::spawn(runtime, refresh_nudge_task(std::move(links), std::move(rfb)), "refresh_nudge_task");
  };
  c.start_cap_refresh = [](rt::RuntimeHandle runtime, std::shared_ptr<SessionLinks> links, UiStateHandle ui) {
    (void)rt::spawn(runtime, cap_refresh_task(std::move(links), std::move(ui)), "cap_refresh_task");
  };
  c.persisted_downloads_dir = [] { return load_settings().downloads_dir; };
  c.silence_limit = link_silence_limit(env_var("QUILLMARSH_LINK_SILENCE_MS"));
  return c;
}

std::chrono::milliseconds link_silence_limit(const std::optional<std::string>& env_value) {
  if (!env_value) return mux::kLinkSilenceLimit;
  std::uint64_t ms = 0;
  const std::string& v = *env_value;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms < 100 || ms > 600000) {
    log::warn(kTarget, "QUILLMARSH_LINK_SILENCE_MS ignored: not a whole number of milliseconds from 100 to 600000");
    return mux::kLinkSilenceLimit;
  }
  return std::chrono::milliseconds(ms);
}

rt::Task<std::optional<std::string>> start_session(SessionStart start) {
  return start_session(std::move(start), default_session_consumers());
}

namespace {

// What the start-up holds between its steps: its arguments, what the welcome granted, the
// link's two ends and the queue ends made for consumers that start only after the remote
// desktop's handshake. Whatever no consumer took goes with it when the start-up returns.
struct StartUp {
  SessionStart start;
  SessionConsumers consumers;
  std::string multiplex;  // kept for the published session
  mux::SessionWelcome welcome;
  Abilities abilities;  // the effective copy
  std::shared_ptr<mux::MuxStream> stream;
  std::shared_ptr<rt::DuplexPipeEnd> link_pipe;
  std::optional<rt::DuplexPipeEnd> viewer_pipe;
  mux::MuxLinkCloser closer;
  mux::MuxSessionInputs runner_inputs;  // filled as the queues are made
  std::shared_ptr<mux::MuxStats> stats;
  std::optional<PrintLink> print_link;
  std::optional<rt::Sender<MuxPayload>> clip_out, file_out, chat_out;
  std::optional<rt::Receiver<MuxPayload>> clip_in, file_in, chat_in;
  std::optional<rt::JoinHandle<void>> runner;
  std::optional<rt::JoinHandle<rfb::RfbSessionError>> rfb_reader;
  std::shared_ptr<const rfb::RfbSessionHandle> rfb;
};

// Why the start-up failed: the text the ended screen shows, and what the system said of a
// failed dial, which only the log line keeps.
struct StartFailure {
  std::string text;
  std::string cause;
};

// Dial, TLS, Hello, Welcome.
rt::Task<std::optional<StartFailure>> dial_and_handshake(StartUp& u) {
  mux::MuxConnectConfig config = mux::MuxConnectConfig::from(u.start.answer);
  u.multiplex = config.multiplex;
  auto dialed = co_await mux::dial_session(u.start.runtime, std::move(config), u.consumers.dial);
  if (!dialed.ok()) co_return StartFailure{dialed.error().start_error_text(), dialed.error().cause()};
  u.stream = std::move(dialed->stream);
  u.welcome = std::move(dialed->welcome);
  co_return std::nullopt;
}

// The effective abilities; the welcome's own stay as received.
void effective_abilities(StartUp& u) {
  u.abilities = u.welcome.abilities;
  if (u.abilities.audio && kill_switch_on("QUILLMARSH_AUDIO_DISABLE")) {
    log::info(kTarget, "audio disabled by QUILLMARSH_AUDIO_DISABLE kill switch");
    u.abilities.audio = false;
  }
}

// The RFB pipe: one end for the link, the other for the viewer.
void open_rfb_pipe(StartUp& u) {
  auto [link_end, viewer_end] = rt::make_duplex_pipe(rt::executor_of(u.start.runtime), mux::kRfbPipeCapacity);
  u.link_pipe = std::make_shared<rt::DuplexPipeEnd>(std::move(link_end));
  u.viewer_pipe.emplace(std::move(viewer_end));
  u.closer = mux::MuxLinkCloser(u.stream, u.link_pipe);
}

// Local printing.
void start_local_printing(StartUp& u) {
  const bool disabled = kill_switch_on("QUILLMARSH_DISABLE_LOCAL_PRINTING");
  if (!u.abilities.print) return;
  if (disabled) {
    log::info(kTarget, "local printing disabled by environment");
    return;
  }
  auto [out_tx, out_rx] = rt::make_channel<PrinterFrame>(mux::kPayloadQueueCapacity);
  auto [in_tx, in_rx] = rt::make_channel<PrinterFrame>(mux::kPayloadQueueCapacity);
  auto board = std::make_shared<PrintBoard>();
  if (u.start.ui) board->on_change = u.start.ui->wake_gui;
  u.consumers.start_printer_task(u.start.runtime, std::move(in_rx), out_tx, board);
  u.print_link = PrintLink{u.start.runtime, board, out_tx};
  u.runner_inputs.printer = mux::PrinterLink{std::move(out_rx), std::move(in_tx)};
}

// The clipboard and file queues (every session), the chat queues (when chat is granted),
// the traffic counters.
void create_queues(StartUp& u) {
  auto link = [](std::optional<rt::Sender<MuxPayload>>& out, std::optional<rt::Receiver<MuxPayload>>& in) {
    auto [out_tx, out_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
    auto [in_tx, in_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
    out = std::move(out_tx);
    in = std::move(in_rx);
    return mux::PayloadLink{std::move(out_rx), std::move(in_tx)};
  };
  u.runner_inputs.clipboard = link(u.clip_out, u.clip_in);
  u.runner_inputs.file = link(u.file_out, u.file_in);
  if (u.abilities.chat) u.runner_inputs.chat = link(u.chat_out, u.chat_in);
  u.stats = std::make_shared<mux::MuxStats>();
  u.runner_inputs.stats = u.stats;
}

// Audio, when still granted.
void start_audio_playback(StartUp& u) {
  if (!u.abilities.audio) return;
  auto [tx, rx] = rt::make_channel<MuxPayload>(mux::kAudioQueueCapacity);
  u.consumers.spawn_audio_playback(u.start.runtime, std::move(rx));
  u.runner_inputs.audio = std::move(tx);
}

// The runner, which takes the link's end of the stream and of the pipe.
void spawn_session_runner(StartUp& u) {
  mux::MuxSessionInputs& in = u.runner_inputs;
  in.stream = std::move(u.stream);
  in.rfb_pipe = std::move(u.link_pipe);
  in.ping_interval_secs = u.consumers.ping_interval_secs;
  in.silence_limit = u.consumers.silence_limit;
  // The screen says why the link broke; the first word on the link's end stands.
  in.on_link_ended = [weak = std::weak_ptr<SessionLinks>(u.start.links)](std::optional<std::string> cause) {
    if (auto l = weak.lock()) (void)l->end_cause.store_if_empty(cause.value_or(""));
  };
  u.runner = rt::spawn(u.start.runtime, session_runner_task(u.start.runtime, std::move(in)), "session_runner_task");
}

// The remote desktop's handshake, bounded like the dial so that a welcomed
// session whose desktop never answers cannot keep the connecting screen up for ever.
rt::Task<std::optional<std::string>> run_remote_desktop(StartUp& u) {
  const auto bound = u.consumers.dial.timeout;
  auto started =
      co_await rt::with_timeout(bound, u.consumers.run_rfb_session(u.start.runtime, std::move(*u.viewer_pipe)));
  if (!started.ok() || !started->ok()) {
    // Nothing was published: end the link too, so its tasks and consumers go with it.
    u.closer.close();
    if (started.ok()) co_return "RFB: " + started->error().display();
    const IoError timed_out(IoErrorKind::TimedOut, "no RFB handshake within " + duration_text(bound));
    co_return "RFB: " + rfb::RfbSessionError::from_io(timed_out).display();
  }
  u.rfb_reader = std::move(started->value().reader);
  u.rfb = std::make_shared<const rfb::RfbSessionHandle>(std::move(started->value().handle));
  // A framebuffer update reaches the screen as soon as it is drawn, not on the next tick.
  if (u.start.ui && u.start.ui->wake_gui) rfb::set_change_callback(*u.rfb->framebuffer, u.start.ui->wake_gui);
  co_return std::nullopt;
}

// File transfer, when either direction is granted.
void start_file_transfer(StartUp& u) {
  if (!u.abilities.file_upload && !u.abilities.file_download) return;
  auto board = std::make_shared<SharedTransferBoard>();
  if (u.start.ui) board->on_change = u.start.ui->wake_gui;
  const auto& persisted = u.consumers.persisted_downloads_dir;
  board->board.downloads_dir = existing_downloads_dir(persisted ? persisted() : std::nullopt);
  InboundFileOptions options;
  options.disk_limit = u.consumers.silence_limit;
  u.consumers.start_inbound_file_handler(u.start.runtime, board, *u.file_out, u.abilities, std::move(*u.file_in),
                                         options);
  u.start.links->upload.store(UploadContext{board, *u.file_out, u.abilities});
}

// Clipboard synchronisation, when a clipboard direction is granted.
void start_clipboard(StartUp& u) {
  const Abilities& a = u.abilities;
  if (!a.clipboard_copy_out && !a.clipboard_paste_in) return;
  std::optional<UploadContext> upload = u.start.links->upload.copy();
  ClipboardLinks cl;
  if (a.clipboard_paste_in && a.file_upload) cl.upload = std::move(upload);
  if (a.clipboard_copy_out) cl.cut_text = rfb::take_server_cut_text(*u.rfb);
  cl.clipboard_sync_active = u.start.links->clipboard_sync_active;
  cl.inbound = std::move(*u.clip_in);
  cl.outbound = std::move(*u.clip_out);
  cl.rfb = u.rfb;
  cl.file_paste_requested = u.start.links->file_paste_requested;
  cl.copy_out = a.clipboard_copy_out;
  cl.paste_in = a.clipboard_paste_in;
  cl.uploads = u.consumers.clipboard_uploads;
  u.consumers.start_clipboard_sync(u.start.runtime, std::move(cl));
}

// Chat, when granted.
void start_chat(StartUp& u) {
  if (!u.abilities.chat) return;
  auto chat = std::make_shared<SharedChatState>();
  chat->state = new_session_chat_state();
  if (u.start.ui) chat->on_change = u.start.ui->wake_gui;
  (void)rt::spawn(u.start.runtime, chat_receive_task(std::move(*u.chat_in), chat), "chat_receive_task");
  u.start.links->chat_link.store(ChatLink{std::move(*u.chat_out), chat});
}

// Publication: the Session screen.
void publish(StartUp& u) {
  ConnectedSession session;
  session.multiplex = std::move(u.multiplex);
  session.welcome = std::move(u.welcome);
  if (u.start.account_setup) session.account_setup = std::make_unique<AccountSetup>(std::move(*u.start.account_setup));
  session.update_hint = std::move(u.start.update_hint);
  session.rfb = u.rfb;
  session.mux_stats = u.stats;
  session.links = u.start.links;
  session.abilities = u.abilities;
  session.screen_mode = screen_mode_from_all_screens(u.start.all_screens);
  session.end_guard = SessionEndGuard(u.start.links, u.closer, make_link_drain(u.start.runtime, *u.runner));
  replace_ui_state(u.start.ui, UiState(std::move(session)));
}

// The follow-up tasks, and the watcher of the remote desktop's reader.
void start_follow_up_tasks(StartUp& u) {
  const rt::RuntimeHandle& runtime = u.start.runtime;
  u.consumers.start_refresh_nudges(runtime, u.start.links, u.rfb);
  u.consumers.start_cap_refresh(runtime, u.start.links, u.start.ui);
  (void)rt::spawn(runtime, session_end_watcher(std::move(*u.runner), u.start.links, u.start.ui), "session_end_watcher");
  (void)rt::spawn(runtime, rfb_reader_watcher(std::move(*u.rfb_reader), u.start.links, u.closer), "rfb_reader_watcher");
}

// The start-up's steps in their order; start_session adds the log line of a failure.
rt::Task<std::optional<StartFailure>> start_session_steps(SessionStart s, SessionConsumers c) {
  StartUp u{std::move(s), std::move(c)};
  if (auto failed = co_await dial_and_handshake(u)) co_return failed;
  effective_abilities(u);
  open_rfb_pipe(u);
  start_local_printing(u);
  create_queues(u);
  start_audio_playback(u);
  spawn_session_runner(u);
  if (auto failed = co_await run_remote_desktop(u)) co_return StartFailure{std::move(*failed), {}};
  start_file_transfer(u);
  start_clipboard(u);
  if (u.print_link) u.start.links->print_link.store(std::move(*u.print_link));
  start_chat(u);
  // The user left during the start-up: publish nothing, and end the link.
  if (u.start.links->user_disconnected->load()) {
    u.closer.close();
    co_return std::nullopt;
  }
  publish(u);
  start_follow_up_tasks(u);
  co_return std::nullopt;  // queue ends no consumer took go with `u`
}

}  // namespace

rt::Task<std::optional<std::string>> start_session(SessionStart s, SessionConsumers c) {
  std::optional<StartFailure> failed = co_await start_session_steps(std::move(s), std::move(c));
  if (!failed) co_return std::nullopt;
  // The ended screen shows the text; the log keeps it too, with the system's reason.
  std::vector<log::Field> fields{{"error", failed->text}};
  if (!failed->cause.empty()) fields.emplace_back("cause", failed->cause);
  log::event(log::Level::Error, kTarget, "session start-up failed", fields);
  co_return std::move(failed->text);
}

rt::Task<void> session_end_watcher(rt::JoinHandle<void> runner, std::shared_ptr<SessionLinks> links, UiStateHandle ui) {
  co_await runner.wait();  // however it ended: returned, panicked or cancelled
  InterruptedTransfers interrupted;
  if (std::optional<UploadContext> upload = links->upload.copy()) interrupted = end_transfers_in_flight(*upload->board);
  if (links->user_disconnected->load()) co_return;
  const std::uint64_t drops = session_drops.fetch_add(1) + 1;
  std::optional<std::string> cause = links->end_cause.copy();
  if (cause && cause->empty()) cause.reset();  // the workspace closed the link cleanly
  // A clean close that cut transfers off is no sign-out: the screen says who ended it.
  if (!cause && interrupted.count > 0) cause = std::string(kWorkspaceClosedCause);
  // File names are the user's: the log counts them.
  std::vector<log::Field> fields{{"session_drops", drops}};
  if (cause) fields.emplace_back("cause", *cause);
  if (interrupted.count > 0) fields.emplace_back("interrupted_transfers", static_cast<std::uint64_t>(interrupted.count));
  log::event(log::Level::Info, kTarget, "RFB shovel exited unexpectedly", fields);
  std::string message(kSessionEndedMessage);
  if (cause) message = join_chain({message, *cause});
  UiState old;
  {
    UiStateEdit lock(ui);
    // Only this session's screen is replaced: a newer session or screen stays.
    const auto* shown = std::get_if<ConnectedSession>(&ui->value);
    if (shown == nullptr || shown->links != links) co_return;
    old = std::exchange(ui->value, UiState(Ended{std::move(message), std::move(interrupted)}));
  }
  // The session's value (and with it the link) is released outside the lock.
}

rt::Task<void> rfb_reader_watcher(rt::JoinHandle<rfb::RfbSessionError> reader, std::shared_ptr<SessionLinks> links,
                                  mux::MuxLinkCloser closer) {
  rt::JoinResult<rfb::RfbSessionError> ended = co_await reader.join();
  // A cancelled reader is the client stopping; after the user's departure (or any end
  // of the published session) the reader ends because the link did, and says nothing new.
  if (ended.cancelled() || links->user_disconnected->load()) co_return;
  const std::string cause = ended.finished() ? "RFB: " + ended.value->display() : "RFB: reader failed: " + ended.panic;
  // A link that ended first took the desktop's stream with it: its word stands.
  if (!links->end_cause.store_if_empty(cause)) co_return;
  log::warn(kTarget, "remote desktop stream failed; ending the session", {{"error", cause}});
  // The runner ends with the link, and the end watcher shows the cause.
  closer.close();
}

}  // namespace qm::native
