#pragma once
// The stand-in broker's account state beyond the sign-in itself: the answers each user
// registered to recovery questions, the two-factor codes it refused, and the password
// reset's challenges and tokens. SimBroker owns one and calls it under its own lock.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/workspace-sim/sim_config.hpp"

namespace qm::sim {

struct SimResponse;

// Recovery answers are compared after trimming blanks at both ends, on setup and on
// reset alike, so an answer registered with surrounding blanks can still be verified.
std::string normalise_answer(std::string_view answer);

// The extra users the demo and the GUI tests sign in with, one per account step.
std::vector<SimUser> account_demo_users();

class SimAccountBook {
 public:
  // Two-factor: counts a refused code for `username`.
  void count_refused_code(const std::string& username) { ++refused_codes_[username]; }
  int refused_codes(const std::string& username) const;

  // Recovery setup: {"challenge", "answers": [{"question_id","answer"} x2]}. Stores the
  // answers for `user`; false with a reason when the answers are unusable.
  bool store_answers(SimUser& user, const boost::json::object& body, const std::vector<SimQuestion>& catalogue,
                     std::string& reason);

  // The three reset calls; `users` is the broker's user list (passwords change here).
  SimResponse reset_questions(std::vector<SimUser>& users, const std::vector<SimQuestion>& catalogue,
                              const std::string& body);
  SimResponse reset_verify(std::vector<SimUser>& users, const std::string& body);
  SimResponse reset_complete(std::vector<SimUser>& users, const std::string& body);

 private:
  std::unordered_map<std::string, int> refused_codes_;
  std::unordered_map<std::string, std::string> reset_challenges_;  // challenge -> user
  std::unordered_map<std::string, std::string> reset_tokens_;      // token -> user
};

}  // namespace qm::sim
