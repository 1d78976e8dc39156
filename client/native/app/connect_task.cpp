/*
 * Carries one ConnectRequest from sign-in to a running session or to a replacement screen in
 * UiState. connect_task builds the broker client, settles on a bearer, then branches on
 * endpoint_id: workspace_path for a workspace session, endpoint_path for the support relay. Both
 * send a refused session through session_failure, which reports it under the bearer before the
 * ended screen appears. The password is cleared as soon as the login answer is in, ahead of the
 * session request. cap_refresh_task works on the published session and recognises it by the
 * address of its SessionLinks.
 */
#include "client/native/app/connect_task.hpp"

#include <mutex>
#include <utility>

#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/broker/broker_client.hpp"
#include "client/core/link/cap_refresh.hpp"
#include "client/core/broker/client_diagnostic.hpp"
#include "client/native/app/session_startup.hpp"
#include "client/native/app/startup_log.hpp"

namespace qm::native {
namespace {

constexpr std::string_view kTarget = "quillmarsh";

std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + log::debug_quote(*v) + ")" : std::string("None");
}

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += log::debug_quote(v[i]);
  }
  return out + "]";
}

// Writes the outcome of a failed or staged sign-in.
void apply_login_failure(const ConnectRequest& rq, const broker::BrokerError& e, const UiStateHandle& ui) {
  using broker::BrokerErrorKind;
  switch (e.kind) {
    case BrokerErrorKind::InvalidCredentials:
      log::warn(kTarget, "login rejected: invalid credentials", {{"username", rq.username}});
      // The server, username and both sign-in choices go back to the screen so that a retry starts
      // from them.
      replace_ui_state(ui, Login{rq.server, rq.username, "", "Username or password is incorrect", std::nullopt,
                                 rq.remember_device, rq.all_screens, false});
      return;
    case BrokerErrorKind::PasswordChangeRequired:
      log::info(kTarget, "login requires password change", {{"username", rq.username}});
      replace_ui_state(ui, PasswordChangeForm{rq.server, rq.username, e.challenge, "", "", std::nullopt, false});
      return;
    case BrokerErrorKind::RecoveryQuestionsRequired:
      log::info(kTarget, "login requires recovery-question setup", {{"username", rq.username}});
      replace_ui_state(ui, RecoverySetupForm{rq.server, rq.username, e.challenge, e.questions, "", "", std::nullopt, 0, 0,
                                             false, false});
      return;
    case BrokerErrorKind::TwoFactorRequired:
      log::info(kTarget, "login requires two-factor challenge", {{"username", rq.username}});
      replace_ui_state(ui, TwoFactor{rq.server, rq.username, e.challenge, "", "", std::nullopt, false, false,
                                     rq.remember_device, rq.all_screens, 0});
      return;
    case BrokerErrorKind::AdminPasskeyRequired:
      log::info(kTarget, "login requires admin passkey",
                {{"username", rq.username}, {"registration_required", e.registration_required}});
      replace_ui_state(ui, AdminPasskey{rq.server, rq.username, e.admin_console_url, std::nullopt, e.registration_required});
      return;
    default:
      log::error(kTarget, "login request failed", {{"username", rq.username}, {"error", e.text()}});
      replace_ui_state(ui, Ended{"login: " + e.text()});
      return;
  }
}

rt::Task<void> session_failure(const ConnectRequest& rq, const broker::BrokerClient& client, const std::string& bearer,
                               const broker::BrokerError& e, const ConnectServices& services, const UiStateHandle& ui) {
  const std::string message = "session: " + e.text();
  log::error(kTarget, "session request failed", {{"error", message}});
  broker::ClientDiagnostic d{"client.session.create_failed", "high", message, std::nullopt, rq.endpoint_id};
  // log_path may be unset, and calling an empty std::function throws, so it is tested first;
  // without it the report carries no log path.
  co_await broker::report_client_diagnostic(client, bearer, d,
                                            services.log_path ? services.log_path() : std::nullopt);
  if (rq.endpoint_id) {
    log::warn(kTarget, "qel-support: endpoint session rejected", {{"endpoint_id", *rq.endpoint_id}, {"error", e.text()}});
  }
  replace_ui_state(ui, Ended{message});
}

rt::Task<void> workspace_path(const ConnectRequest& rq, const broker::BrokerClient& client,
                              const broker::LoginOutcome& outcome, std::optional<AccountSetup> setup,
                              const UiStateHandle& ui, const rt::RuntimeHandle& runtime, const ConnectServices& services) {
  auto answer = co_await broker::create_session(client, outcome.bearer);
  if (!answer) {
    co_await session_failure(rq, client, outcome.bearer, answer.error(), services, ui);
    co_return;
  }
  if (rq.remember_device) {
    // No token store on this platform: the offer is refused and nothing is written.
    log::warn(kTarget, "failed to save login token", {{"error", "saved login is mobile-only"}});
  }
  std::optional<broker::UpdateHint> hint = co_await broker::fetch_update_hint(client);
  // The links are made from the answer before the next statement moves it into SessionStart;
  // swapping the two would read a moved-from value.
  auto links = make_session_links(rq.server, outcome.bearer, answer.value());
  auto failed = co_await services.start_session(
      SessionStart{runtime, std::move(answer).value(), std::move(hint), std::move(setup), ui, links, rq.all_screens});
  // A returned text means that no session was published, so it is shown here. On an empty result
  // UiState is left alone, since a write now would replace the session screen just published.
  if (failed) replace_ui_state(ui, Ended{*failed});
}

rt::Task<void> endpoint_path(const ConnectRequest& rq, const broker::BrokerClient& client, const std::string& bearer,
                             const UiStateHandle& ui, const rt::RuntimeHandle& runtime, const ConnectServices& services) {
  const std::string& requested = *rq.endpoint_id;
  log::info(kTarget, "qel-support: requesting endpoint session", {{"endpoint_id", requested}, {"broker_url", rq.server}});
  const std::string trimmed(utf8::trim(requested));
  // The answer starts out as a refusal, so an id of blanks such as "  " trims to nothing, sends no
  // session request and takes the same failure path as a refusal by the broker.
  Result<broker::SessionResponseBody, broker::BrokerError> answer = Err(broker::BrokerError::rejected("endpoint id is required"));
  if (!trimmed.empty()) answer = co_await broker::create_endpoint_session(client, bearer, trimmed);
  if (!answer) {
    co_await session_failure(rq, client, bearer, answer.error(), services, ui);
    co_return;
  }
  const broker::SessionResponseBody& a = answer.value();
  log::info(kTarget, "qel-support: endpoint session accepted by broker",
            {{"endpoint_id", requested}, {"session_id", a.session_id}, {"multiplex", a.multiplex},
             {"multiplex_tls", a.multiplex_tls}});
  const std::string endpoint = a.endpoint_id.value_or(requested);
  // An absent join id and a blank one count the same, and the attempt ends before a relay is
  // spawned. A usable id is passed on untrimmed.
  if (!a.join_id || utf8::trim(*a.join_id).empty()) {
    broker::ClientDiagnostic d{"client.qel.join_id_missing", "high",
                               "Qel endpoint session did not include an operator join id.", a.session_id, endpoint};
    co_await broker::report_client_diagnostic(client, bearer, d,
                                              services.log_path ? services.log_path() : std::nullopt);
    replace_ui_state(ui, Ended{"Qel endpoint session for " + endpoint + " did not include an operator join id."});
    co_return;
  }
  const std::string join = *a.join_id;
  const std::string operator_id = a.operator_id.value_or(rq.username);
  auto state = make_endpoint_relay_state();
  // Set before the relay is spawned, so that its first change can already wake the window.
  state->on_change = ui->wake_gui;
  services.spawn_endpoint_relay(EndpointRelayLaunch{runtime, state, relay_url(rq.server, a, endpoint, join), endpoint,
                                                    a.session_id, join, operator_id});
  QelEndpoint view;
  view.endpoint_id = endpoint;
  view.session_id = a.session_id;
  view.join_id = join;
  view.relay = state;
  // A shared_ptr built from nullptr with a deleter still runs that deleter when its last owner
  // goes, so dropping the screen's value stops the relay. The deleter's copy of `state` keeps the
  // relay state alive until then.
  view.relay_stopper = std::shared_ptr<void>(nullptr, [state](void*) { stop_endpoint_relay(*state); });
  view.last_pointer_at = now_mono();
  replace_ui_state(ui, std::move(view));
}

// The published session's record is compared when the published state carries one.
template <typename S>
bool same_links(const S& s, const SessionLinks* links) {
  // Chosen at compile time: a session type without `links` offers nothing to compare, so a
  // non-null `links` counts as a match there.
  if constexpr (requires { s.links.get(); }) {
    return s.links.get() == links;
  } else {
    return links != nullptr;
  }
}

// True while `value` shows the session of `links`.
bool shows_session(const UiState& value, const SessionLinks* links) {
  const auto* s = std::get_if<ConnectedSession>(&value);
  return s != nullptr && same_links(*s, links);
}

}  // namespace

// Fills both forms for the same server and user. A challenge is kept twice: with no
// password-change challenge in the outcome, the form gets "" while password_change_challenge stays
// nullopt, so absence can still be told from an empty challenge.
AccountSetup make_account_setup(const std::string& server, const std::string& username,
                                const broker::LoginOutcome& outcome) {
  AccountSetup s;
  s.server = server;
  s.username = username;
  s.required_actions = outcome.required_actions;
  s.questions = outcome.questions;
  s.password_change = PasswordChangeForm{server, username, outcome.password_change_challenge.value_or(""), "", "",
                                         std::nullopt, false};
  s.recovery_setup = RecoverySetupForm{server, username, outcome.recovery_setup_challenge.value_or(""), outcome.questions,
                                       "", "", std::nullopt, 0, 0, false, false};
  s.password_change_challenge = outcome.password_change_challenge;
  s.recovery_setup_challenge = outcome.recovery_setup_challenge;
  return s;
}

ConnectServices default_connect_services() {
  ConnectServices s;
  s.start_session = [](SessionStart start) { return start_session(std::move(start)); };
  s.log_path = [] { return startup_log_path(); };
  return s;
}

rt::Task<void> connect_task(ConnectRequest request, UiStateHandle ui, rt::RuntimeHandle runtime) {
  return connect_task(std::move(request), std::move(ui), std::move(runtime), default_connect_services());
}

// The parameters are taken by value because the spawned task outlives its caller's statement. The
// helpers borrow rq, the client and services by reference, which holds since they are awaited
// before this frame ends.
rt::Task<void> connect_task(ConnectRequest rq, UiStateHandle ui, rt::RuntimeHandle runtime, ConnectServices services) {
  log::info(kTarget, "client connect requested",
            {{"broker_url", rq.server}, {"username", rq.username}, {"saved_login", rq.saved_login},
             {"qel_endpoint", log::display(debug_option(rq.endpoint_id))}});
  auto client = broker::new_broker_client(rq.server);
  if (!client) {
    rq.password.clear();
    log::error(kTarget, "broker client initialisation failed", {{"error", client.error().text()}});
    replace_ui_state(ui, Ended{"broker init: " + client.error().text()});
    co_return;
  }

  broker::LoginOutcome outcome;
  std::optional<AccountSetup> setup;
  if (rq.bearer) {
    // A bearer from an earlier step or a support-mode launch replaces the login, even
    // an empty one.
    outcome.bearer = std::move(*rq.bearer);
    // A moved-from string leaves the optional engaged, so the reset is what empties rq.bearer.
    // This branch has no login answer: the username stands in for the user id, and `setup` stays
    // empty.
    rq.bearer.reset();
    outcome.user_id = rq.username;
    rq.password.clear();
  } else {
    log::info(kTarget, "login request started", {{"username", rq.username}});
    // The password has to last until this wait is over; the lines after it clear it on refusal and
    // on acceptance alike.
    auto login = co_await broker::login_with_password(client.value(), rq.username, rq.password);
    if (!login) {
      rq.password.clear();
      apply_login_failure(rq, login.error(), ui);
      co_return;
    }
    outcome = std::move(login).value();
    log::info(kTarget, "login request accepted",
              {{"username", rq.username}, {"user_id", outcome.user_id}, {"roles", log::display(debug_list(outcome.roles))}});
    rq.password.clear();
    // Either flag is enough. The presence of `setup` is what tells the session start-up about the
    // onboarding.
    if (outcome.onboarding_required || outcome.workspace_blocking) {
      log::info(kTarget, "login accepted with mandatory in-workspace onboarding",
                {{"username", rq.username}, {"required_actions", log::display(debug_list(outcome.required_actions))}});
      setup = make_account_setup(rq.server, rq.username, outcome);
    }
  }

  log::info(kTarget, "session request started",
            {{"username", rq.username}, {"qel_endpoint", log::display(debug_option(rq.endpoint_id))}});
  // Presence decides, not content: an endpoint id of "" still takes the support path and is
  // refused there as blank. `setup` goes with the workspace path alone.
  if (!rq.endpoint_id) {
    co_await workspace_path(rq, client.value(), outcome, std::move(setup), ui, runtime, services);
  } else {
    co_await endpoint_path(rq, client.value(), outcome.bearer, ui, runtime, services);
  }
}

std::function<void(ConnectRequest, UiStateHandle, const rt::RuntimeHandle&)> connect_task_starter() {
  return [](ConnectRequest request, UiStateHandle ui, const rt::RuntimeHandle& runtime) {
    rt::spawn(runtime, connect_task(std::move(request), std::move(ui), runtime), "connect_task");
  };
}

rt::Task<void> cap_refresh_task(std::shared_ptr<SessionLinks> links, UiStateHandle ui) {
  return cap_refresh_task(std::move(links), std::move(ui), broker::RefreshClock::system());
}

rt::Task<void> cap_refresh_task(std::shared_ptr<SessionLinks> links, UiStateHandle ui, broker::RefreshClock clock) {
  broker::RefreshHooks hooks;
  // The raw address is compared and not dereferenced, so the hooks add no owner to the links. The
  // server is copied into its hook below because `links` itself is moved into the loop.
  const SessionLinks* own = links.get();
  hooks.still_shown = [ui, own] {
    std::lock_guard<std::mutex> lock(ui->mutex);
    return shows_session(ui->value, own);
  };
  hooks.on_expired = [ui, own, server = links->server] {
    // The check and the replacement share one edit, so that another screen cannot be put in place
    // between them.
    UiStateEdit lock(ui);
    if (!shows_session(ui->value, own)) return;  // a newer screen or session stays
    // Replacing the value destroys the ConnectedSession, whose destructor ends the session and
    // shuts its link. The server is kept for the new sign-in, while the username starts empty and
    // both choices start off.
    ui->value = Login{server, "", "", "session expired; please log in again", std::nullopt, false, false, false};
  };
  co_await broker::cap_refresh_loop(std::move(links), std::move(hooks), std::move(clock));
}

}  // namespace qm::native
