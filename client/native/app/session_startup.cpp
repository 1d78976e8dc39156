#include "client/native/app/session_startup.hpp"

#include <filesystem>

#include "client/core/base/env.hpp"
#include "client/core/base/error.hpp"
#include "client/core/base/log.hpp"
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

template <typename T>
using Channel = std::pair<rt::Sender<T>, rt::Receiver<T>>;

// Drains a queue until it closes, keeping `keep` alive as long: the stand-in for a
// consumer that takes what arrives and does nothing with it.
template <typename T, typename Keep>
rt::Task<void> drain(rt::Receiver<T> rx, Keep keep) {
  while (co_await rx.recv()) {
  }
  (void)keep;
}

// The runner as the start-up spawns it: the keep-alive period fixed, the result dropped.
rt::Task<void> session_runner_task(rt::RuntimeHandle runtime, mux::MuxSessionInputs in) {
  co_await mux::run_multiplex_session(std::move(runtime), std::move(in));
}

std::optional<std::filesystem::path> existing_dir(const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  std::error_code ec;
  // A symbolic link, even to a folder, does not count.
  if (std::filesystem::symlink_status(*dir, ec).type() != std::filesystem::file_type::directory) return std::nullopt;
  return std::filesystem::path(*dir);
}

std::string timeout_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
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
                                    rt::Sender<MuxPayload> outbound, Abilities abilities, rt::Receiver<MuxPayload> inbound) {
    native::start_inbound_file_handler(std::move(runtime), std::move(board), std::move(outbound), abilities,
                                       std::move(inbound));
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
  return c;
}

rt::Task<std::optional<std::string>> start_session(SessionStart start) {
  return start_session(std::move(start), default_session_consumers());
}

namespace {

// The start-up's steps; start_session adds the log line of a failure.
rt::Task<std::optional<std::string>> start_session_steps(SessionStart s, SessionConsumers c) {
  const rt::RuntimeHandle runtime = s.runtime;
  const std::shared_ptr<SessionLinks> links = s.links;

  // Dial, TLS, Hello, Welcome.
  mux::MuxConnectConfig config = mux::MuxConnectConfig::from(s.answer);
  std::string multiplex = config.multiplex;
  auto dialed = co_await mux::dial_session(runtime, std::move(config), c.dial);
  if (!dialed.ok()) co_return dialed.error().start_error_text();
  std::shared_ptr<mux::MuxStream> stream = std::move(dialed->stream);
  mux::SessionWelcome welcome = std::move(dialed->welcome);

  // The effective abilities: the welcome's own stay as received.
  Abilities abilities = welcome.abilities;
  if (abilities.audio && kill_switch_on("QUILLMARSH_AUDIO_DISABLE")) {
    log::info(kTarget, "audio disabled by QUILLMARSH_AUDIO_DISABLE kill switch");
    abilities.audio = false;
  }

  // The RFB pipe: one end for the link, the other for the viewer.
  auto [link_end, viewer_end] = rt::make_duplex_pipe(rt::executor_of(runtime), mux::kRfbPipeCapacity);
  auto link_pipe = std::make_shared<rt::DuplexPipeEnd>(std::move(link_end));
  const mux::MuxLinkCloser closer(stream, link_pipe);

  // Local printing.
  const bool printing_disabled = kill_switch_on("QUILLMARSH_DISABLE_LOCAL_PRINTING");
  std::optional<PrintLink> print_link;
  std::optional<mux::PrinterLink> printer_link;
  if (abilities.print && printing_disabled) log::info(kTarget, "local printing disabled by environment");
  if (abilities.print && !printing_disabled) {
    auto [out_tx, out_rx] = rt::make_channel<PrinterFrame>(mux::kPayloadQueueCapacity);
    auto [in_tx, in_rx] = rt::make_channel<PrinterFrame>(mux::kPayloadQueueCapacity);
    auto board = std::make_shared<PrintBoard>();
    if (s.ui) board->on_change = s.ui->wake_gui;
    c.start_printer_task(runtime, std::move(in_rx), out_tx, board);
    print_link = PrintLink{runtime, board, out_tx};
    printer_link = mux::PrinterLink{std::move(out_rx), std::move(in_tx)};
  }

  // Clipboard and file queues, for every session.
  auto [clip_out_tx, clip_out_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  auto [clip_in_tx, clip_in_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  auto [file_out_tx, file_out_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
  auto [file_in_tx, file_in_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);

  // Chat queues, when chat is granted.
  std::optional<mux::PayloadLink> chat_link;
  std::optional<rt::Sender<MuxPayload>> chat_out_kept;
  std::optional<rt::Receiver<MuxPayload>> chat_in_rx;
  if (abilities.chat) {
    auto [out_tx, out_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
    auto [in_tx, in_rx] = rt::make_channel<MuxPayload>(mux::kPayloadQueueCapacity);
    chat_out_kept = std::move(out_tx);
    chat_in_rx = std::move(in_rx);
    chat_link = mux::PayloadLink{std::move(out_rx), std::move(in_tx)};
  }

  // The traffic counters.
  auto stats = std::make_shared<mux::MuxStats>();

  // Audio, when still granted.
  std::optional<rt::Sender<MuxPayload>> audio_tx;
  if (abilities.audio) {
    auto [tx, rx] = rt::make_channel<MuxPayload>(mux::kAudioQueueCapacity);
    c.spawn_audio_playback(runtime, std::move(rx));
    audio_tx = std::move(tx);
  }

  // The runner.
  mux::MuxSessionInputs inputs;
  inputs.stream = stream;
  inputs.rfb_pipe = link_pipe;
  inputs.ping_interval_secs = c.ping_interval_secs;
  inputs.printer = std::move(printer_link);
  inputs.clipboard = mux::PayloadLink{std::move(clip_out_rx), std::move(clip_in_tx)};
  inputs.file = mux::PayloadLink{std::move(file_out_rx), std::move(file_in_tx)};
  inputs.audio = std::move(audio_tx);
  inputs.chat = std::move(chat_link);
  inputs.stats = stats;
  // The screen says why the link broke; a desktop failure found first keeps its own cause.
  inputs.on_link_failed = [weak = std::weak_ptr<SessionLinks>(links)](const std::string& error) {
    if (auto l = weak.lock(); l && !l->end_cause.copy()) l->end_cause.store("multiplex: " + error);
  };
  stream.reset();
  link_pipe.reset();
  rt::JoinHandle<void> runner = rt::spawn(runtime, session_runner_task(runtime, std::move(inputs)), "session_runner_task");

  // The remote desktop's handshake, bounded like the dial so that a welcomed session
  // whose desktop never answers cannot keep the connecting screen up for ever.
  auto rfb_started = co_await rt::with_timeout(c.dial.timeout, c.run_rfb_session(runtime, std::move(viewer_end)));
  if (!rfb_started.ok() || !rfb_started->ok()) {
    // Nothing was published: end the link too, so its tasks and consumers go with it.
    closer.close();
    if (!rfb_started.ok()) {
      co_return "RFB: " + rfb::RfbSessionError::from_io(IoError(IoErrorKind::TimedOut, "no RFB handshake within " +
                                                                                            timeout_text(c.dial.timeout)))
                              .display();
    }
    co_return "RFB: " + rfb_started->error().display();
  }
  rt::JoinHandle<rfb::RfbSessionError> rfb_reader = std::move(rfb_started->value().reader);
  auto rfb = std::make_shared<const rfb::RfbSessionHandle>(std::move(rfb_started->value().handle));
  // A framebuffer update reaches the screen as soon as it is drawn, not on the next tick.
  if (s.ui && s.ui->wake_gui) rfb::set_change_callback(*rfb->framebuffer, s.ui->wake_gui);

  // Files.
  if (abilities.file_upload || abilities.file_download) {
    auto board = std::make_shared<SharedTransferBoard>();
    if (s.ui) board->on_change = s.ui->wake_gui;
    board->board.downloads_dir = existing_dir(c.persisted_downloads_dir ? c.persisted_downloads_dir() : std::nullopt);
    c.start_inbound_file_handler(runtime, board, file_out_tx, abilities, std::move(file_in_rx));
    links->upload.store(UploadContext{board, file_out_tx, abilities});
  }

  // Clipboard.
  if (abilities.clipboard_copy_out || abilities.clipboard_paste_in) {
    std::optional<UploadContext> upload = links->upload.copy();
    ClipboardLinks cl;
    if (abilities.clipboard_paste_in && abilities.file_upload) cl.upload = std::move(upload);
    if (abilities.clipboard_copy_out) cl.cut_text = rfb::take_server_cut_text(*rfb);
    cl.clipboard_sync_active = links->clipboard_sync_active;
    cl.inbound = std::move(clip_in_rx);
    cl.outbound = std::move(clip_out_tx);
    cl.rfb = rfb;
    cl.file_paste_requested = links->file_paste_requested;
    cl.copy_out = abilities.clipboard_copy_out;
    cl.paste_in = abilities.clipboard_paste_in;
    cl.uploads = c.clipboard_uploads;
    c.start_clipboard_sync(runtime, std::move(cl));
  }

  // The print link.
  if (print_link) links->print_link.store(std::move(*print_link));

  // Chat.
  if (abilities.chat) {
    auto chat = std::make_shared<SharedChatState>();
    chat->state = new_session_chat_state();
    if (s.ui) chat->on_change = s.ui->wake_gui;
    (void)rt::spawn(runtime, chat_receive_task(std::move(*chat_in_rx), chat), "chat_receive_task");
    links->chat_link.store(ChatLink{std::move(*chat_out_kept), chat});
  }

  // The user left during the start-up: publish nothing, and end the link.
  if (links->user_disconnected->load()) {
    closer.close();
    co_return std::nullopt;
  }

  // Publish.
  ConnectedSession session;
  session.multiplex = std::move(multiplex);
  session.welcome = std::move(welcome);
  if (s.account_setup) session.account_setup = std::make_unique<AccountSetup>(std::move(*s.account_setup));
  session.update_hint = std::move(s.update_hint);
  session.rfb = rfb;
  session.mux_stats = stats;
  session.links = links;
  session.abilities = abilities;
  session.screen_mode = screen_mode_from_all_screens(s.all_screens);
  session.end_guard = SessionEndGuard(links, closer);
  replace_ui_state(s.ui, UiState(std::move(session)));

  // The follow-up tasks.
  c.start_refresh_nudges(runtime, links, rfb);
  c.start_cap_refresh(runtime, links, s.ui);
  (void)rt::spawn(runtime, session_end_watcher(std::move(runner), links, s.ui), "session_end_watcher");
  (void)rt::spawn(runtime, rfb_reader_watcher(std::move(rfb_reader), links, closer), "rfb_reader_watcher");

  // Queue ends no consumer took are released here.
  co_return std::nullopt;
}

}  // namespace

rt::Task<std::optional<std::string>> start_session(SessionStart s, SessionConsumers c) {
  std::optional<std::string> failed = co_await start_session_steps(std::move(s), std::move(c));
  // The ended screen shows the text; the log keeps it too.
  if (failed) log::error(kTarget, "session start-up failed", {{"error", *failed}});
  co_return failed;
}

rt::Task<void> session_end_watcher(rt::JoinHandle<void> runner, std::shared_ptr<SessionLinks> links, UiStateHandle ui) {
  co_await runner.wait();  // however it ended: returned, panicked or cancelled
  if (links->user_disconnected->load()) co_return;
  const std::uint64_t drops = session_drops.fetch_add(1) + 1;
  const std::optional<std::string> cause = links->end_cause.copy();
  if (cause) {
    log::info(kTarget, "RFB shovel exited unexpectedly", {{"session_drops", drops}, {"cause", *cause}});
  } else {
    log::info(kTarget, "RFB shovel exited unexpectedly", {{"session_drops", drops}});
  }
  std::string message(kSessionEndedMessage);
  if (cause) message = join_chain({message, *cause});
  UiState old;
  {
    UiStateEdit lock(ui);
    // Only this session's screen is replaced: a newer session or screen stays.
    const auto* shown = std::get_if<ConnectedSession>(&ui->value);
    if (shown == nullptr || shown->links != links) co_return;
    old = std::exchange(ui->value, UiState(Ended{std::move(message)}));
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
  links->end_cause.store(cause);
  log::warn(kTarget, "remote desktop stream failed; ending the session", {{"error", cause}});
  // The runner ends with the link, and the end watcher shows the cause.
  closer.close();
}

}  // namespace qm::native
