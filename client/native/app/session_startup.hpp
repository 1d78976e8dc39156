#pragma once
// The session start-up: turns a granted workspace session into a live, published one.
// The connect task calls it (default_connect_services()).
//
// It dials the session (TCP or TLS, Hello and Welcome, one 20-second bound), applies the
// kill switches, creates the session's queues, starts the consumers its abilities allow,
// runs the link over the socket and the remote desktop's handshake over the in-memory
// RFB pipe, fills the slots of SessionLinks, publishes the Session screen and starts the
// refresh nudges, the capability refresh and the two end watchers (the link's runner,
// the remote desktop's reader). It returns as soon as the session is published. A
// failure returns the text the ended screen shows, and logs it: "multiplex: ..." for the
// dial and handshake, "RFB: ..." for the remote desktop's handshake.
//
// The consumers of the other subsystems (printing, audio, file transfer, clipboard, the
// remote desktop and its nudges, the capability refresh) are reached through
// SessionConsumers, so each can be replaced in tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/link/mux_dial.hpp"
#include "client/core/link/mux_session.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/link/session_links.hpp"
#include "client/core/printing/print_board.hpp"
#include "client/native/app/connect_task.hpp"
#include "client/native/app/ui_state.hpp"
#include "client/native/clipboard/clipboard_links.hpp"
#include "client/native/files/inbound_file_handler.hpp"

namespace qm::native {

struct SessionConsumers {
  // The remote desktop's handshake over the viewer's end of the RFB pipe: the handle and
  // the reader's join handle, whose end ends the session.
  std::function<rt::Task<Result<rfb::RfbSessionStart, rfb::RfbSessionError>>(rt::RuntimeHandle, rt::DuplexPipeEnd)>
      run_rfb_session;
  // Local printing: the printer task with its two queue ends and the session's board.
  std::function<void(rt::RuntimeHandle, rt::Receiver<PrinterFrame>, rt::Sender<PrinterFrame>, std::shared_ptr<PrintBoard>)>
      start_printer_task;
  // Audio playback of channel-8 payloads.
  std::function<void(rt::RuntimeHandle, rt::Receiver<MuxPayload>)> spawn_audio_playback;
  // The inbound file handler: board, a file outbound sender, the abilities, the inbound
  // queue, and its options (a step on the disk is bounded by the silence limit).
  std::function<void(rt::RuntimeHandle, std::shared_ptr<SharedTransferBoard>, rt::Sender<MuxPayload>, Abilities,
                     rt::Receiver<MuxPayload>, InboundFileOptions)>
      start_inbound_file_handler;
  // The clipboard synchronisation.
  std::function<void(rt::RuntimeHandle, ClipboardLinks)> start_clipboard_sync;
  // What the clipboard's file offer uses of file transfer (handed on in ClipboardLinks).
  ClipboardUploadHooks clipboard_uploads;
  std::function<void(rt::RuntimeHandle, std::shared_ptr<SessionLinks>, std::shared_ptr<const rfb::RfbSessionHandle>)>
      start_refresh_nudges;
  std::function<void(rt::RuntimeHandle, std::shared_ptr<SessionLinks>, UiStateHandle)> start_cap_refresh;
  // The persisted downloads folder, when one is set.
  std::function<std::optional<std::string>()> persisted_downloads_dir;
  // Bounds the dial, the TLS handshake and the wait for the Welcome together.
  mux::DialOptions dial;
  std::uint64_t ping_interval_secs = 2;
  // How long the workspace may send nothing before the session ends.
  std::chrono::milliseconds silence_limit = mux::kLinkSilenceLimit;
};

// The silence limit the client runs with: kLinkSilenceLimit, or QUILLMARSH_LINK_SILENCE_MS
// (whole milliseconds, 100 to 600000) when that is set, so that tests need not wait 15 s.
// Another value is ignored with a warning.
std::chrono::milliseconds link_silence_limit(const std::optional<std::string>& env_value);

// The client's own consumers.
SessionConsumers default_session_consumers();

rt::Task<std::optional<std::string>> start_session(SessionStart start);
rt::Task<std::optional<std::string>> start_session(SessionStart start, SessionConsumers consumers);

// Watches one published session: when its runner has ended, it marks the transfers still
// in flight as interrupted; then, unless the user disconnected, it counts the drop, logs
// it (with the cause and how many transfers were cut off) and shows the ended screen
// (with the links' end cause after the ended message, when there is one, and the
// interrupted transfers), but only while UiState still shows this session. A clean close
// by the workspace has no cause, unless it cut transfers off: then the cause is
// kWorkspaceClosedCause, so the screen does not read as a sign-out.
rt::Task<void> session_end_watcher(rt::JoinHandle<void> runner, std::shared_ptr<SessionLinks> links, UiStateHandle ui);

// Watches the remote desktop's reader: when it ends (however: a broken stream, a size
// over a bound, the end of the stream) while the user is still in the session and the
// link has not failed first, records "RFB: <its error>" as the links' end cause, logs it
// and ends the link, so the session ends as a dropped link does instead of freezing on
// its last picture.
rt::Task<void> rfb_reader_watcher(rt::JoinHandle<rfb::RfbSessionError> reader, std::shared_ptr<SessionLinks> links,
                                  mux::MuxLinkCloser closer);

inline constexpr std::string_view kSessionEndedMessage = "Your workspace session has ended.";
inline constexpr std::string_view kWorkspaceClosedCause = "the workspace closed the session";

}  // namespace qm::native
