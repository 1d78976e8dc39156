#pragma once
// The payload of the `Session` screen: the published state of one live workspace
// session. The session start-up builds it once and moves it into UiState whole; the
// frame and the session view then change its view state in place under the UiState
// lock, and everything else stays as published.
//
// Leaving a session ends it for real. Whenever this value leaves UiState (the user's
// disconnect, the end watcher, the capability refresh, any later screen), its end guard
// sets the session's flags, switches clipboard synchronisation off and shuts the link
// down, so no task keeps talking to a session nobody shows any more.

#include <atomic>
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

namespace qm::native {

struct AccountSetup;

// Unexpected session ends in this process (the end watcher counts them). Read without a
// lock by the perf metrics and the diagnostics.
inline std::atomic<std::uint64_t> session_drops{0};

// Ends the session it guards when it is destroyed; move-only, so only the value that
// sits in UiState ends it.
class SessionEndGuard {
 public:
  SessionEndGuard() = default;
  SessionEndGuard(std::shared_ptr<SessionLinks> links, mux::MuxLinkCloser closer)
      : links_(std::move(links)), closer_(std::move(closer)) {}
  SessionEndGuard(SessionEndGuard&& o) noexcept : links_(std::move(o.links_)), closer_(std::move(o.closer_)) {}
  SessionEndGuard& operator=(SessionEndGuard&& o) noexcept;
  SessionEndGuard(const SessionEndGuard&) = delete;
  SessionEndGuard& operator=(const SessionEndGuard&) = delete;
  ~SessionEndGuard() { end(); }

  // Ends the session now (the flags, clipboard sync, the link). Harmless when repeated.
  void end();

 private:
  std::shared_ptr<SessionLinks> links_;
  mux::MuxLinkCloser closer_;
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
};

}  // namespace qm::native
