/*
 * Stores recovery answers and runs a password reset in three steps over maps of pending challenges
 * and tokens. reset_questions hands out a challenge, reset_verify trades it and the right answers
 * for a token, and reset_complete trades the token for a new password. Each map entry leads back
 * to a username, which is looked up again in the caller's user list at the next step. Nothing here
 * locks, so calls must be serialised by the owner.
 */
#include "server/workspace-sim/sim_account.hpp"

#include <boost/json.hpp>

#include "server/workspace-sim/session_book.hpp"
#include "server/workspace-sim/sim_broker.hpp"

namespace qm::sim {
namespace json = boost::json;

namespace {

SimResponse answer(int status, const json::value& v) {
  SimResponse r;
  r.status = status;
  r.body = json::serialize(v);
  return r;
}

SimResponse error_answer(int status, std::string_view text) { return answer(status, json::object{{"error", text}}); }

// Parsing with an error code keeps malformed input from throwing. Bad JSON and valid JSON that is
// not an object both come back as nothing, so callers need a single test.
std::optional<json::object> parse_object(const std::string& body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// A missing key and a value of another type both read as empty text, which the callers then treat
// like any other value that fails their checks.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// The pointer refers into the vector, so it must not be kept across anything that adds users.
SimUser* find(std::vector<SimUser>& users, const std::string& name) {
  for (auto& u : users) {
    if (u.username == name) return &u;
  }
  return nullptr;
}

std::string prompt_of(const std::vector<SimQuestion>& catalogue, const std::string& id) {
  for (const auto& q : catalogue) {
    if (q.id == id) return q.prompt;
  }
  // An id missing from the catalogue serves as its own prompt, so the user still sees which
  // question is meant.
  return id;
}

}  // namespace

std::string normalise_answer(std::string_view a) {
  const char* blanks = " \t\r\n";
  auto b = a.find_first_not_of(blanks);
  // Blank-only input has no first non-blank character and must return before the subtraction
  // below. For " rex " the first is at 1 and the last at 3, so 3 characters are kept. Inner blanks
  // and letter case stay as typed.
  if (b == std::string_view::npos) return {};
  auto e = a.find_last_not_of(blanks);
  return std::string(a.substr(b, e - b + 1));
}

std::vector<SimUser> account_demo_users() {
  std::vector<SimUser> users;
  SimUser totp{"totp-demo", "demo-password", SignInStage::TwoFactor};
  users.push_back(totp);
  SimUser change{"change-demo", "temporary-password", SignInStage::PasswordChange};
  users.push_back(change);
  SimUser recovery{"recovery-demo", "demo-password", SignInStage::RecoveryQuestions};
  users.push_back(recovery);
  SimUser reset{"reset-demo", "forgotten-password"};
  // Answers are placed directly, already trimmed as store_answers would leave them, so a reset can
  // be tried without running recovery setup first.
  reset.recovery_answers = {{"pet", "rex"}, {"street", "elm"}};
  users.push_back(reset);
  users.push_back(SimUser{"admin-demo", "demo-password", SignInStage::AdminPasskey});
  users.push_back(SimUser{"admin-new-demo", "demo-password", SignInStage::AdminPasskeyRegistration});
  SimUser setup{"setup-demo", "demo-password"};
  // The stage stays at its default, so sign-in grants a bearer straight away and reports the
  // onboarding work beside it.
  setup.onboarding_required = true;
  setup.required_actions = {"password_change"};
  users.push_back(setup);
  return users;
}

int SimAccountBook::refused_codes(const std::string& username) const {
  // Looked up with find because operator[] would insert an entry and cannot be used in a const
  // method. A user with no refusals counts as 0.
  auto it = refused_codes_.find(username);
  return it == refused_codes_.end() ? 0 : it->second;
}

bool SimAccountBook::store_answers(SimUser& user, const json::object& body, const std::vector<SimQuestion>& catalogue,
                                   std::string& reason) {
  auto it = body.find("answers");
  if (it == body.end() || !it->value().is_array() || it->value().as_array().size() != 2) {
    reason = "exactly two answers are required";
    return false;
  }
  // Answers gather here and reach the user only after every check has passed, so a refused setup
  // leaves the earlier answers as they were.
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& item : it->value().as_array()) {
    if (!item.is_object()) {
      reason = "an answer must be an object";
      return false;
    }
    std::string id = str(item.as_object(), "question_id");
    std::string a = normalise_answer(str(item.as_object(), "answer"));
    bool known = false;
    for (const auto& q : catalogue) known = known || q.id == id;
    // The length is taken after trimming, so " a " counts as 1 byte and is refused.
    if (!known || a.size() < 2) {
      reason = "unknown question or answer too short";
      return false;
    }
    stored.emplace_back(std::move(id), std::move(a));
  }
  if (stored[0].first == stored[1].first) {
    reason = "two different questions are required";
    return false;
  }
  user.recovery_answers = std::move(stored);
  return true;
}

SimResponse SimAccountBook::reset_questions(std::vector<SimUser>& users, const std::vector<SimQuestion>& catalogue,
                                            const std::string& body) {
  auto o = parse_object(body);
  if (!o || str(*o, "client_id") != "quillmarsh-native") return error_answer(400, "malformed reset request");
  SimUser* user = find(users, str(*o, "username"));
  // An unknown account or one without answers gets an empty list, as a real broker
  // would not say which accounts exist.
  std::string challenge = "rst-" + random_token(12);
  json::array qs;
  if (user != nullptr) {
    for (const auto& [id, a] : user->recovery_answers) {
      qs.emplace_back(json::object{{"id", id}, {"prompt", prompt_of(catalogue, id)}});
    }
    // Only a challenge that came with questions is remembered. Otherwise an empty answers array
    // would match a user who has none, and reset_verify would issue a token for it.
    if (!qs.empty()) reset_challenges_[challenge] = user->username;
  }
  return answer(200, json::object{{"challenge", challenge}, {"questions", qs}});
}

SimResponse SimAccountBook::reset_verify(std::vector<SimUser>& users, const std::string& body) {
  auto o = parse_object(body);
  if (!o) return error_answer(400, "malformed verify request");
  auto c = reset_challenges_.find(str(*o, "challenge"));
  if (c == reset_challenges_.end()) return error_answer(401, "unknown reset challenge");
  SimUser* user = find(users, c->second);
  auto it = o->find("answers");
  if (user == nullptr || it == o->end() || !it->value().is_array()) return error_answer(401, "answers rejected");
  const auto& given = it->value().as_array();
  // Equal sizes are required before the loop, which indexes the stored answers by the position of
  // the given ones.
  if (given.size() != user->recovery_answers.size()) return error_answer(401, "answers rejected");
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (!given[i].is_object()) return error_answer(401, "answers rejected");
    const auto& g = given[i].as_object();
    // Answers are matched by position, so the client must send them in the order reset_questions
    // listed them. Ids must match too, and the given answer is trimmed just as the stored one was.
    if (str(g, "id") != user->recovery_answers[i].first ||
        normalise_answer(str(g, "answer")) != user->recovery_answers[i].second) {
      return error_answer(401, "answers rejected");
    }
  }
  // The challenge is spent only on success; after a rejected attempt it can be used again.
  reset_challenges_.erase(c);
  std::string token = "tok-" + random_token(12);
  reset_tokens_[token] = user->username;
  return answer(200, json::object{{"reset_token", token}});
}

SimResponse SimAccountBook::reset_complete(std::vector<SimUser>& users, const std::string& body) {
  auto o = parse_object(body);
  if (!o) return error_answer(400, "malformed complete request");
  auto t = reset_tokens_.find(str(*o, "reset_token"));
  if (t == reset_tokens_.end()) return error_answer(401, "unknown reset token");
  SimUser* user = find(users, t->second);
  const std::string pw = str(*o, "new_password");
  if (user == nullptr) return error_answer(401, "unknown user");
  // The token is still in the map here, so a client refused for an 11-byte password can retry with
  // a longer one and the same token. It is erased only once the password has changed.
  if (pw.size() < 12) return error_answer(422, "password too short");
  user->password = pw;
  reset_tokens_.erase(t);
  SimResponse r;
  r.status = 204;
  return r;
}

}  // namespace qm::sim
