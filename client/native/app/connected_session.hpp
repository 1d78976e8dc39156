#pragma once
// The payload of the `Session` screen: the published state of one live workspace
// session. The session start-up builds it once and moves it into UiState whole; the
// frame and the session view then change its view state in place under the UiState
// lock, and everything else stays as published.
//
// Leaving a session ends it for real. Whenever this value leaves UiState (the user's
// disconnect, the end watcher, the capability refresh, any later screen, the window
// closed or the client told to quit), the workspace gets the releases of the keys it
// still has down, and its end guard sets the session's flags, switches clipboard
// synchronisation off and shuts the link down, so no task keeps talking to a session
// nobody shows any more. The link is shut once it has written those releases, or after
// kLinkDrainBound on a link that no longer takes them; nothing waits for that but the
// process's own end (wait_for_session_ends).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/core/broker/update_hint_record.hpp"
#include "client/core/link/abilities.hpp"
#include "client/core/link/link_closer.hpp"
#include "client/core/link/session_welcome.hpp"
#include "client/native/session/screen_mode.hpp"
#include "client/native/session/session_view_state.hpp"

// The live session's machinery stays behind pointers: a screen that reads the remote
// desktop or the link includes their headers itself.
namespace qm {
struct SessionLinks;
}
namespace qm::rfb {
struct RfbSessionHandle;
}
namespace qm::mux {
struct MuxStats;
}
namespace qm::rt {
class RuntimeHandle;
template <typename T>
class JoinHandle;
}

namespace qm::native {

struct AccountSetup;

// Unexpected session ends in this process (the end watcher counts them). Read without a
// lock by the perf metrics and the diagnostics.
inline std::atomic<std::uint64_t> session_drops{0};

// How long a session's end waits for its link to write what the client still had to
// send (the releases of the keys held) before it shuts the link regardless.
inline constexpr std::chrono::milliseconds kLinkDrainBound{500};

// What a session's end waits on before it shuts the link: the runtime and the link's
// runner, which ends once the link has forwarded the end of the client's messages.
struct LinkDrain;
std::shared_ptr<LinkDrain> make_link_drain(const rt::RuntimeHandle& runtime, const rt::JoinHandle<void>& runner);

// Waits, at most `bound`, until every session end of this process has shut its link: for
// the process's end, before the runtime stops. True when all have.
bool wait_for_session_ends(std::chrono::milliseconds bound);

// Ends the session it guards when it is destroyed; move-only, so only the value that
// sits in UiState ends it.
class SessionEndGuard {
 public:
  SessionEndGuard() = default;
  SessionEndGuard(std::shared_ptr<SessionLinks> links, mux::MuxLinkCloser closer, std::shared_ptr<LinkDrain> drain = {})
      : links_(std::move(links)), closer_(std::move(closer)), drain_(std::move(drain)) {}
  SessionEndGuard(SessionEndGuard&& o) noexcept
      : links_(std::move(o.links_)), closer_(std::move(o.closer_)), drain_(std::move(o.drain_)) {}
  SessionEndGuard& operator=(SessionEndGuard&& o) noexcept;
  SessionEndGuard(const SessionEndGuard&) = delete;
  SessionEndGuard& operator=(const SessionEndGuard&) = delete;
  ~SessionEndGuard() { end(); }

  // Ends the session (the flags, clipboard sync, the link). With `drain`, the client's
  // messages were finished (finish_sending): the link is shut once it has forwarded
  // them, at most kLinkDrainBound later, without waiting here; otherwise at once.
  // Harmless when repeated.
  void end(bool drain = false);

 private:
  std::shared_ptr<SessionLinks> links_;
  mux::MuxLinkCloser closer_;
  std::shared_ptr<LinkDrain> drain_;
};

struct ConnectedSession {
  ConnectedSession();
  ~ConnectedSession();
  ConnectedSession(ConnectedSession&&) noexcept;
  ConnectedSession& operator=(ConnectedSession&&) noexcept;

  std::string multiplex;  // "host:port", for the diagnostics
  mux::SessionWelcome welcome;  // as received
  std::unique_ptr<AccountSetup> account_setup;  // present: mandatory in-session onboarding
  std::optional<broker::UpdateHint> update_hint;
  bool update_notice_dismissed = false;
  std::shared_ptr<const rfb::RfbSessionHandle> rfb;
  std::shared_ptr<mux::MuxStats> mux_stats;
  std::shared_ptr<SessionLinks> links;
  // The effective permissions: as received, with `audio` off while its kill switch is.
  Abilities abilities;
  std::optional<std::uint8_t> reconnect_attempt;
  ScreenMode screen_mode = ScreenMode::ThisScreen;
  // texture, pan, zoom, wheel remainder, size request, modifiers, IME, display mode,
  // pointer buttons: the session view's own state.
  SessionViewState view;

  SessionEndGuard end_guard;

 private:
  // The keys the workspace has down go up, the client's messages end after them, and
  // the guard ends the session.
  void end();
};

}  // namespace qm::native
