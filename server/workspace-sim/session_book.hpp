#pragma once
// The sessions the stand-in broker has handed out. The multiplex listener checks the
// session id and capability a client dials with against this book.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qm::sim {

struct IssuedSession {
  std::string session_id;
  std::string capability;
  std::string username;
  std::string endpoint_id;  // empty for workspace sessions
  std::int64_t expires_at = 0;
  // Endpoint sessions: the operator join and operator the relay admits.
  std::string join_id;
  std::string operator_id;
};

class SessionBook {
 public:
  IssuedSession issue(const std::string& username, const std::string& endpoint_id, std::int64_t expires_at);
  // A new capability and expiry for a known session; nothing when unknown.
  std::optional<IssuedSession> rotate(const std::string& session_id, std::int64_t expires_at);
  std::optional<IssuedSession> find(const std::string& session_id) const;
  // Records the operator join of an endpoint session.
  void set_join(const std::string& session_id, const std::string& join_id, const std::string& operator_id);
  // True when the session exists and `capability` is its current one.
  bool check(const std::string& session_id, const std::string& capability) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, IssuedSession> sessions_;
};

// Random URL-safe token text of `bytes` random bytes.
std::string random_token(std::size_t bytes = 18);

}  // namespace qm::sim
