#pragma once
// Settings of the stand-in service: who may sign in, which sign-in stage each user meets,
// where its listeners bind, and what its answers point at.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/workspace-sim/test_pki.hpp"

namespace qm::sim {

// The further sign-in stage a user meets after a correct password.
enum class SignInStage : std::uint8_t {
  None,
  TwoFactor,
  PasswordChange,
  RecoveryQuestions,
  AdminPasskey,
  AdminPasskeyRegistration,
};

struct SimUser {
  std::string username;
  std::string password;
  SignInStage stage = SignInStage::None;
  bool stage_as_428 = false;          // name the stage in a 428 answer instead of a 2xx one
  std::string totp_code = "123456";
  std::string recovery_code = "ABCD1234EFGH5678";
  std::vector<std::string> roles = {"workspace_user"};
  bool onboarding_required = false;
  bool workspace_blocking = false;
  std::vector<std::string> required_actions;
  // Registered recovery answers (question id, answer as compared), in question order.
  std::vector<std::pair<std::string, std::string>> recovery_answers;
};

struct SimQuestion {
  std::string id;
  std::string prompt;
};

struct SimConfig {
  std::string bind_address = "127.0.0.1";
  std::uint16_t http_port = 0;                // 0: any free port
  std::optional<std::uint16_t> https_port;    // set: also serve HTTPS (needs `pki`)
  std::optional<TestPki> pki;                 // made at start when HTTPS is wanted and none given

  // What session answers point at: the stand-in's own multiplex listener.
  std::string mux_address = "127.0.0.1:7443";
  bool mux_tls = false;
  std::int64_t session_ttl_seconds = 3600;
  // What the Welcome of its own multiplex listener grants (ability keys such as
  // "print", "clipboard_copy_out", "chat"); nothing by default.
  std::vector<std::string> abilities;

  std::string recommended_version = "1.0.2";
  std::optional<std::string> release_url;

  std::vector<SimUser> users = {SimUser{"demo", "demo-password"}};
  // Bearers accepted without a sign-in (the support mode's launch bearer file).
  std::vector<std::string> extra_bearers = {"support-launch-bearer"};
  std::vector<SimQuestion> catalogue = {
      {"pet", "What was the name of your first pet?"},
      {"street", "What street did you grow up on?"},
      {"teacher", "What was the name of your favourite teacher?"},
  };
};

}  // namespace qm::sim
