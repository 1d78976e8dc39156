#pragma once
// The connect task: turns one ConnectRequest into an outcome. It signs in (or takes the
// request's bearer), then asks the broker for a workspace session and hands it to the
// session start-up, or, in the support mode, for an endpoint session and starts the
// relay. Every other ending replaces UiState once: a sign-in stage, the sign-in screen
// with an error, or the ended screen. It never holds the UiState lock across a wait.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/broker/broker_answers.hpp"
#include "client/core/link/cap_refresh.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/app/connect_starter.hpp"
#include "client/core/link/session_links.hpp"
#include "client/core/broker/update_hint.hpp"
#include "client/native/app/account_setup.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::native {

// What the session start-up is given for a granted workspace session.
struct SessionStart {
  rt::RuntimeHandle runtime;
  broker::SessionResponseBody answer;
  std::optional<broker::UpdateHint> update_hint;
  std::optional<AccountSetup> account_setup;
  UiStateHandle ui;
  std::shared_ptr<SessionLinks> links;
  bool all_screens = false;
};

// The session start-up: publishes the Session screen itself and returns nothing, or
// returns the error text that the ended screen shows.
using StartSessionFn = std::function<rt::Task<std::optional<std::string>>(SessionStart)>;

// The neighbours the connect task calls; tests replace them. `start_session` is required.
struct ConnectServices {
  StartSessionFn start_session;
  std::function<void(EndpointRelayLaunch)> spawn_endpoint_relay = native::spawn_endpoint_relay;
  std::function<std::optional<std::string>()> log_path;  // the start-up log file, when recorded
};

// The services of the running client: the link's session start-up and the relay.
ConnectServices default_connect_services();

rt::Task<void> connect_task(ConnectRequest request, UiStateHandle ui, rt::RuntimeHandle runtime,
                            ConnectServices services);
rt::Task<void> connect_task(ConnectRequest request, UiStateHandle ui, rt::RuntimeHandle runtime);


// The capability refresh of a published session: ends with its session, and on expiry
// shows the sign-in screen only while that session is still the one shown.
rt::Task<void> cap_refresh_task(std::shared_ptr<SessionLinks> links, UiStateHandle ui);
rt::Task<void> cap_refresh_task(std::shared_ptr<SessionLinks> links, UiStateHandle ui, broker::RefreshClock clock);

}  // namespace qm::native
