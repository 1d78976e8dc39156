/*
 * Keeps issued sessions in a map keyed by session id and makes the random text for their ids and
 * capabilities. A session enters through issue, may gain join details through set_join, and gets a
 * fresh capability from rotate; check compares against whichever capability is current. One mutex
 * guards the map, and callers receive copies, so nothing they hold points into it after the lock
 * is released.
 */
#include "server/workspace-sim/session_book.hpp"

#include <openssl/rand.h>

#include <vector>

namespace qm::sim {

std::string random_token(std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  // The alphabet has 64 characters, so the low six bits pick one evenly: byte 200 gives 200 & 63 =
  // 8, the letter I. One byte makes one character.
  for (unsigned char b : raw) out += kAlphabet[b & 63];
  return out;
}

IssuedSession SessionBook::issue(const std::string& username, const std::string& endpoint_id, std::int64_t expires_at) {
  IssuedSession s{"ses-" + random_token(12), "cap-" + random_token(), username, endpoint_id, expires_at};
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[s.session_id] = s;
  return s;
}

std::optional<IssuedSession> SessionBook::rotate(const std::string& session_id, std::int64_t expires_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  // Overwriting the capability makes the previous one fail check at once, while the session id
  // stays the same.
  it->second.capability = "cap-" + random_token();
  it->second.expires_at = expires_at;
  return it->second;
}

std::optional<IssuedSession> SessionBook::find(const std::string& session_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionBook::set_join(const std::string& session_id, const std::string& join_id, const std::string& operator_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  it->second.join_id = join_id;
  it->second.operator_id = operator_id;
}

bool SessionBook::check(const std::string& session_id, const std::string& capability) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.capability == capability;
}

}  // namespace qm::sim
