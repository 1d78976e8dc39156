#pragma once
// The stand-in broker: the answers of the broker API, scriptable per request, with a
// record of every request it received. Transport-free, so tests can also call `handle`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/workspace-sim/session_book.hpp"
#include "server/workspace-sim/sim_account.hpp"
#include "server/workspace-sim/sim_config.hpp"

namespace qm::sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request exactly as it arrived: method, target, header lines in order (names as
// sent) and the raw body.
struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  bool tls = false;

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without the query
};

// How an answer leaves the stand-in.
enum class Delivery : std::uint8_t {
  Whole,          // the full answer
  DropConnection, // close the connection without answering (a failed send for the client)
  CutBody,        // send the head and `cut_after` body bytes, then close (a failed body read)
};

struct SimResponse {
  int status = 200;
  HeaderList headers;  // Content-Type defaults to application/json when a body is sent
  std::string body;
  std::chrono::milliseconds delay{0};
  Delivery delivery = Delivery::Whole;
  std::size_t cut_after = 0;
};

// A scripted answer for the requests that match it. The first matching rule that has
// uses left wins; `path` may hold '*' wildcards.
struct ScriptRule {
  std::string method;        // empty: any
  std::string path = "*";
  int times = -1;            // -1: every matching request
  bool builtin_answer = false;  // answer as usual, but with this rule's delay and delivery
  SimResponse response;
};

class SimBroker {
 public:
  explicit SimBroker(SimConfig config);

  SimResponse handle(const RecordedRequest& request);

  void add_rule(ScriptRule rule);
  void clear_rules();
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  void add_user(SimUser user);
  // Two-factor codes refused for `username` so far.
  int refused_codes(const std::string& username) const;
  // A copy of the user as the stand-in holds it now (password, answers).
  std::optional<SimUser> user(const std::string& username) const;
  // Makes every bearer issued so far for `username` invalid (sign-in expired).
  void revoke_bearers(const std::string& username);
  std::string mux_address() const;
  void set_mux_address(std::string address, bool tls);

  SessionBook& sessions() { return sessions_; }
  const SimConfig& config() const { return config_; }

  // Wall clock used for expiries; tests may replace it.
  void set_clock(std::function<std::int64_t()> unix_now);

 private:
  SimResponse builtin(const RecordedRequest& request);
  SimResponse admin(const RecordedRequest& request);
  SimResponse login(const std::string& body);
  SimResponse totp(const std::string& body, bool recovery);
  SimResponse change_password(const std::string& body);
  SimResponse recovery_setup(const std::string& body);
  SimResponse catalogue() const;
  SimResponse create_session(const RecordedRequest& request, const std::string* endpoint_id);
  SimResponse refresh(const RecordedRequest& request, const std::string& session_id);
  SimResponse recommended_version() const;
  SimResponse diagnostics(const RecordedRequest& request);
  std::optional<std::string> bearer_user(const RecordedRequest& request) const;
  std::string grant(const SimUser& user);
  SimResponse stage_answer(const SimUser& user, SignInStage stage, bool as_428);
  SimUser* find_user(const std::string& name);
  std::int64_t now() const;

  mutable std::mutex mutex_;
  SimConfig config_;
  SessionBook sessions_;
  std::vector<ScriptRule> rules_;
  std::vector<RecordedRequest> requests_;
  std::unordered_map<std::string, std::string> bearers_;                           // bearer -> user
  std::unordered_map<std::string, std::pair<std::string, SignInStage>> challenges_; // challenge -> user, stage
  std::function<std::int64_t()> clock_;
  SimAccountBook accounts_;
};

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qm::sim
