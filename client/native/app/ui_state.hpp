#pragma once
// The client's screen state: one tagged value saying which screen the window shows and
// holding everything that screen edits or displays. It is the hub between the GUI thread
// and the background work: the frame draws the current variant under the lock; screens,
// the connect task, the account tasks and the session tasks move the client on by
// replacing the whole value; background code never calls the GUI.
//
// Locking: the GUI thread holds the lock while it draws one screen; everyone else holds
// it only for a copy or a write. Locks of values shown inside a screen (framebuffer,
// transfer board, print board, relay state) are taken inside it, never the other way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/core/broker/broker_error.hpp"
#include "client/core/files/transfer_board.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/support/qel_endpoint.hpp"
#include "client/native/session/screen_mode.hpp"

namespace qm::native {

using broker::RecoveryQuestion;
// The reset questions have the same shape as the recovery questions: an id and a prompt.
using PasswordResetQuestion = broker::RecoveryQuestion;

struct Login {
  std::string server;
  std::string username;
  std::string password;
  std::optional<std::string> error;
  std::optional<std::string> info;
  bool remember_device = false;
  bool all_screens = false;
  bool saved_login = false;
};

struct PasswordReset {
  std::string server;
  std::string username;
  std::vector<PasswordResetQuestion> questions;
  std::vector<std::string> answers;
  std::string new_password;
  std::string confirm_password;
  std::optional<std::string> challenge;
  std::optional<std::string> reset_token;
  std::optional<std::string> error;
  std::optional<std::string> info;
  std::uint64_t request_id = 0;  // a task applies its result only while this still matches
  bool busy = false;
};

// The payload of `PasswordChange`; the in-session account setup keeps one too.
struct PasswordChangeForm {
  std::string server;
  std::string username;
  std::string challenge;
  std::string new_password;
  std::string confirm_password;
  std::optional<std::string> error;
  bool busy = false;
};

// The payload of `RecoverySetup`; the in-session account setup keeps one too.
struct RecoverySetupForm {
  std::string server;
  std::string username;
  std::string challenge;
  std::vector<RecoveryQuestion> catalogue;
  std::string first_answer;
  std::string second_answer;
  std::optional<std::string> error;
  std::size_t first_question = 0;
  std::size_t second_question = 0;
  bool busy = false;
  bool loading = false;
  // After an empty or failed catalogue load, the next one waits until then.
  std::chrono::steady_clock::time_point next_load_at{};
  std::chrono::milliseconds load_backoff{0};
};

struct TwoFactor {
  std::string server;
  std::string username;
  std::string challenge;
  std::string code;
  std::string recovery_code;
  std::optional<std::string> error;
  bool use_recovery_code = false;
  bool busy = false;
  bool remember_device = false;
  bool all_screens = false;
  std::uint8_t failed_attempts = 0;  // counts up to 255 and stays there
};

struct AdminPasskey {
  std::string server;
  std::string username;
  std::string console_url;
  std::optional<std::string> notice;
  bool registration = false;  // true: a passkey must be registered; false: used
};

struct ConnectRequest {
  std::string server;
  std::string username;
  std::string password;
  std::optional<std::string> bearer;       // skips the password login
  std::optional<std::string> endpoint_id;  // support mode only
  bool remember_device = false;
  bool all_screens = false;
  bool saved_login = false;  // every writer in this client sets it false
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

struct Ended {
  std::string message;
  // The transfers the session's end cut off (shown under the message; none for most ends).
  InterruptedTransfers interrupted;
};

// The ten screens' states; UiScreen names them by their place in this list.
using UiStateVariant = std::variant<Login, PasswordReset, PasswordChangeForm, RecoverySetupForm, TwoFactor,
                                    AdminPasskey, ConnectRequest, ConnectedSession, QelEndpoint, Ended>;

enum class UiScreen : std::uint8_t {
  Login,
  PasswordReset,
  PasswordChange,
  RecoverySetup,
  TwoFactor,
  AdminPasskey,
  ConnectRequest,
  Session,
  QelEndpoint,
  Ended,
};

// screen() is the variant's index: each UiScreen must name the state at its place.
template <UiScreen S>
using ScreenState = std::variant_alternative_t<static_cast<std::size_t>(S), UiStateVariant>;
static_assert(std::variant_size_v<UiStateVariant> == static_cast<std::size_t>(UiScreen::Ended) + 1);
static_assert(std::is_same_v<ScreenState<UiScreen::Login>, Login> &&
              std::is_same_v<ScreenState<UiScreen::PasswordReset>, PasswordReset> &&
              std::is_same_v<ScreenState<UiScreen::PasswordChange>, PasswordChangeForm> &&
              std::is_same_v<ScreenState<UiScreen::RecoverySetup>, RecoverySetupForm> &&
              std::is_same_v<ScreenState<UiScreen::TwoFactor>, TwoFactor> &&
              std::is_same_v<ScreenState<UiScreen::AdminPasskey>, AdminPasskey> &&
              std::is_same_v<ScreenState<UiScreen::ConnectRequest>, ConnectRequest> &&
              std::is_same_v<ScreenState<UiScreen::Session>, ConnectedSession> &&
              std::is_same_v<ScreenState<UiScreen::QelEndpoint>, QelEndpoint> &&
              std::is_same_v<ScreenState<UiScreen::Ended>, Ended>);

struct UiState : UiStateVariant {
  using UiStateVariant::UiStateVariant;
  using UiStateVariant::operator=;

  UiScreen screen() const { return static_cast<UiScreen>(index()); }
};

std::string_view screen_name(UiScreen screen);

// The shared value: one UiState behind one mutex, shared by reference counting. A holder
// keeps its handle for as long as it may still write.
struct SharedUiState {
  explicit SharedUiState(UiState initial) : value(std::move(initial)) {}
  std::mutex mutex;
  UiState value;
  // Wakes the GUI thread from any thread, so what a task publishes shows without waiting
  // for the next tick. Set before any task sees the handle and never changed after.
  std::function<void()> wake_gui;
};

using UiStateHandle = std::shared_ptr<SharedUiState>;

inline UiStateHandle make_ui_state(UiState initial) { return std::make_shared<SharedUiState>(std::move(initial)); }

// Lock, move the new value in (the old one is destroyed under the lock), unlock, then
// wake the GUI thread.
void replace_ui_state(const UiStateHandle& ui, UiState next);

// A task's lock for changing UiState in place: once released it wakes the GUI thread, so
// the change shows at once (the window draws no frames of its own while nothing happens).
class UiStateEdit {
 public:
  explicit UiStateEdit(const UiStateHandle& ui) : ui_(*ui), lock_(ui->mutex) {}
  ~UiStateEdit() {
    lock_.unlock();
    if (ui_.wake_gui) ui_.wake_gui();
  }
  UiStateEdit(const UiStateEdit&) = delete;
  UiStateEdit& operator=(const UiStateEdit&) = delete;

 private:
  SharedUiState& ui_;
  std::unique_lock<std::mutex> lock_;
};

// The sign-in screen as a fresh start shows it.
Login fresh_login(std::string server);

}  // namespace qm::native
