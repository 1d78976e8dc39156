/*
 * Answers broker requests from in-memory users, challenges, bearers and sessions. handle sends
 * admin paths to admin and, for the rest, records the request, tries the scripted rules in order
 * and falls back to builtin, which routes by method and path. Sign-in either grants a bearer or
 * returns a challenge that a later call redeems for one; session calls then need a bearer. One
 * mutex guards this state: the public methods take it, while builtin and the helpers below it run
 * with it already held.
 */
#include "server/workspace-sim/sim_broker.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <ctime>

namespace qm::sim {
namespace json = boost::json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which plain char can hold
    // for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

SimResponse json_answer(int status, const json::value& v) {
  SimResponse r;
  r.status = status;
  r.body = json::serialize(v);
  return r;
}

SimResponse error_answer(int status, std::string_view text) {
  return json_answer(status, json::object{{"error", text}});
}

std::optional<json::object> parse_object(const std::string& body) {
  // The error code form of parse does not throw, so a broken body ends in an error answer from the
  // caller.
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

std::string str_field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // An absent key and a value that is not a string are treated alike, so a numeric code such as
  // 123456 without quotes reads as empty.
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

const char* stage_word(SignInStage s) {
  switch (s) {
    case SignInStage::TwoFactor: return "totp-required";
    case SignInStage::PasswordChange: return "password-change-required";
    case SignInStage::RecoveryQuestions: return "recovery-questions-required";
    case SignInStage::AdminPasskey: return "admin-passkey-required";
    case SignInStage::AdminPasskeyRegistration: return "admin-passkey-registration-required";
    case SignInStage::None: break;
  }
  return "";
}

std::optional<SignInStage> stage_from_word(std::string_view w) {
  // Each candidate is compared through stage_word, so the words are spelled in one place. A new
  // stage must be added to this list as well as to that switch, or it cannot be set through the
  // admin call.
  for (auto s : {SignInStage::None, SignInStage::TwoFactor, SignInStage::PasswordChange, SignInStage::RecoveryQuestions,
                 SignInStage::AdminPasskey, SignInStage::AdminPasskeyRegistration}) {
    if (w == stage_word(s) || (s == SignInStage::None && (w == "none" || w.empty()))) return s;
  }
  return std::nullopt;
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure both digits exist, and isxdigit keeps stoi from throwing. In "a%2Fb"
    // the escape at 1 becomes a slash, i moves to 3 and the loop goes on at 4. An incomplete
    // escape such as "%2" is copied as it is, and so is a plus sign.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

json::value catalogue_value(const std::vector<SimQuestion>& qs) {
  json::array a;
  for (const auto& q : qs) a.emplace_back(json::object{{"id", q.id}, {"prompt", q.prompt}});
  return json::object{{"questions", a}};
}

json::value record_json(const RecordedRequest& r) {
  json::array headers;
  // Headers are written as an array of pairs, not as an object, so their order and repeated names
  // survive.
  for (const auto& [n, v] : r.headers) headers.emplace_back(json::array{json::string(n), json::string(v)});
  return json::object{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}, {"tls", r.tls}};
}

}  // namespace

// The pattern must cover the whole text, and a star matches any run of characters, slashes
// included. For "a*c" on "abcc", the star first takes nothing, then "b", then "bc" after the first
// c leaves text over; the last c then completes the match.
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative '*' matching with backtracking to the last star.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // Only the latest star is remembered. It starts out matching nothing, with mark as the place
      // where its run ends.
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes just after it.
      // Since mark only grows, the loop must end.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Without a question mark find returns npos, and substr then keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

SimBroker::SimBroker(SimConfig config) : config_(std::move(config)) {
  // The default clock counts whole seconds since the Unix epoch; a replacement must use the same
  // unit, because the session lifetime in seconds is added to it.
  clock_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

void SimBroker::set_clock(std::function<std::int64_t()> unix_now) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(unix_now);
}

// This reads the clock without locking because its callers here already hold the mutex, and
// locking a std::mutex twice from one thread is undefined.
std::int64_t SimBroker::now() const { return clock_(); }

void SimBroker::add_rule(ScriptRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(std::move(rule));
}

void SimBroker::clear_rules() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

std::vector<RecordedRequest> SimBroker::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made under the lock, so the caller can walk it while new requests arrive.
  return requests_;
}

void SimBroker::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void SimBroker::add_user(SimUser user) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& u : config_.users) {
    if (u.username == user.username) {
      // A user of the same name is replaced whole, not merged, which keeps usernames unique among
      // those added here. Bearers and challenges already issued refer to the name and so carry
      // over to the new entry.
      u = std::move(user);
      return;
    }
  }
  config_.users.push_back(std::move(user));
}

int SimBroker::refused_codes(const std::string& username) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_.refused_codes(username);
}

std::optional<SimUser> SimBroker::user(const std::string& username) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& u : config_.users) {
    if (u.username == username) return u;
  }
  return std::nullopt;
}

void SimBroker::revoke_bearers(const std::string& username) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only bearers granted at sign-in live in this map. The configured extra bearers keep working,
  // and sessions already issued stay in the session book.
  std::erase_if(bearers_, [&](const auto& kv) { return kv.second == username; });
}

std::string SimBroker::mux_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.mux_address;
}

void SimBroker::set_mux_address(std::string address, bool tls) {
  // Address and TLS flag change under one lock, so a session answer cannot pair the new address
  // with the old flag.
  std::lock_guard<std::mutex> lock(mutex_);
  config_.mux_address = std::move(address);
  config_.mux_tls = tls;
}

SimResponse SimBroker::handle(const RecordedRequest& request) {
  // Admin calls must branch off before the lock, because admin uses public methods that take the
  // same mutex. They are also neither recorded nor matched against rules, so a catch-all rule
  // cannot block the call that clears it.
  if (request.path().rfind("/_sim/", 0) == 0) return admin(request);
  std::lock_guard<std::mutex> lock(mutex_);
  // Recording comes before the rules, so requests that get a scripted answer or a dropped
  // connection are listed too.
  requests_.push_back(request);
  for (auto& rule : rules_) {
    // A count of 0 means the rule is spent. A positive count drops by one for each match, so 2
    // covers two requests and the third falls through to later rules; a negative count never runs
    // out.
    if (rule.times == 0) continue;
    if (!rule.method.empty() && rule.method != request.method) continue;
    if (!glob_match(rule.path, request.path())) continue;
    if (rule.times > 0) --rule.times;
    // The first live match wins, and builtin is not run, so a purely scripted answer changes no
    // users, challenges or sessions.
    if (!rule.builtin_answer) return rule.response;
    // The real handler runs with all its effects, and the rule only alters how the answer is
    // delivered. A sign-in whose connection is dropped has therefore still issued its bearer or
    // challenge.
    SimResponse r = builtin(request);
    r.delay = rule.response.delay;
    r.delivery = rule.response.delivery;
    r.cut_after = rule.response.cut_after;
    return r;
  }
  return builtin(request);
}

// The caller must hold the mutex. Handlers reached from here must not call the locking public
// methods, such as user or add_user, or they would lock it a second time.
SimResponse SimBroker::builtin(const RecordedRequest& rq) {
  const std::string path = rq.path();
  const bool post = rq.method == "POST";
  if (post && path == "/v1/auth/login") return login(rq.body);
  if (post && path == "/v1/auth/login/totp") return totp(rq.body, false);
  if (post && path == "/v1/auth/login/recovery") return totp(rq.body, true);
  if (post && path == "/v1/auth/login/change-password") return change_password(rq.body);
  if (rq.method == "GET" && path == "/v1/auth/recovery-questions/catalogue") return catalogue();
  if (post && path == "/v1/auth/recovery-questions/setup") return recovery_setup(rq.body);
  if (post && path == "/v1/auth/password-reset/questions") return accounts_.reset_questions(config_.users, config_.catalogue, rq.body);
  if (post && path == "/v1/auth/password-reset/verify") return accounts_.reset_verify(config_.users, rq.body);
  if (post && path == "/v1/auth/password-reset/complete") return accounts_.reset_complete(config_.users, rq.body);
  // The null pointer marks a workspace session; the endpoint route further down passes an id.
  if (post && path == "/v1/sessions") return create_session(rq, nullptr);
  if (rq.method == "GET" && path == "/v1/release/recommended-version") return recommended_version();
  if (post && path == "/v1/client/diagnostics") return diagnostics(rq);
  static constexpr std::string_view kSessions = "/v1/sessions/";
  static constexpr std::string_view kRefresh = "/refresh";
  // The strict length test demands a non-empty id and keeps the subtractions from wrapping below
  // zero. In "/v1/sessions/ses-1/refresh" the sizes are 26 in all, 13 for the prefix and 8 for the
  // suffix, which leaves 5 characters, "ses-1".
  if (post && path.size() > kSessions.size() + kRefresh.size() && path.rfind(kSessions, 0) == 0 &&
      path.compare(path.size() - kRefresh.size(), kRefresh.size(), kRefresh) == 0) {
    std::string id = path.substr(kSessions.size(), path.size() - kSessions.size() - kRefresh.size());
    return refresh(rq, url_decode(id));
  }
  static constexpr std::string_view kEndpoints = "/qel/v1/endpoints/";
  static constexpr std::string_view kEndpointSessions = "/sessions";
  if (post && path.size() > kEndpoints.size() + kEndpointSessions.size() && path.rfind(kEndpoints, 0) == 0 &&
      path.compare(path.size() - kEndpointSessions.size(), kEndpointSessions.size(), kEndpointSessions) == 0) {
    // The id is decoded after it has been cut out, so an escaped slash in it plays no part in the
    // route match. The local string outlives the call that receives its address.
    std::string id = url_decode(path.substr(kEndpoints.size(), path.size() - kEndpoints.size() - kEndpointSessions.size()));
    return create_session(rq, &id);
  }
  return error_answer(404, "not found");
}

SimUser* SimBroker::find_user(const std::string& name) {
  for (auto& u : config_.users) {
    // The pointer stays valid only while the user list does not grow, which holding the mutex
    // ensures for the length of one request.
    if (u.username == name) return &u;
  }
  return nullptr;
}

std::string SimBroker::grant(const SimUser& user) {
  std::string bearer = "brr-" + random_token();
  // Each grant adds an entry and leaves earlier ones alone, so a user can hold several bearers at
  // once, until revoke_bearers removes them together.
  bearers_[bearer] = user.username;
  return bearer;
}

std::optional<std::string> SimBroker::bearer_user(const RecordedRequest& rq) const {
  auto auth = rq.header("Authorization");
  static constexpr std::string_view kPrefix = "Bearer ";
  // The header name is matched without regard to case, but the scheme must read exactly "Bearer "
  // with one space.
  if (!auth || auth->rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string token = auth->substr(kPrefix.size());
  auto it = bearers_.find(token);
  if (it != bearers_.end()) return it->second;
  for (const auto& b : config_.extra_bearers) {
    // Configured bearers belong to no user entry, so they all act under this one fixed name.
    if (b == token) return std::string("support-operator");
  }
  return std::nullopt;
}

SimResponse SimBroker::stage_answer(const SimUser& user, SignInStage stage, bool as_428) {
  std::string challenge = "chl-" + random_token(12);
  // The challenge stores the stage beside the username, so a challenge issued for one step is
  // refused by the handlers of the others.
  challenges_[challenge] = {user.username, stage};
  json::object o{{"stage", stage_word(stage)}};
  if (stage == SignInStage::AdminPasskey || stage == SignInStage::AdminPasskeyRegistration) {
    return json_answer(200, o);  // these words exist only in a granted-status answer
  }
  o["challenge"] = challenge;
  if (stage == SignInStage::PasswordChange) o["totp_enabled"] = false;
  if (stage == SignInStage::RecoveryQuestions) o["catalogue"] = catalogue_value(config_.catalogue);
  // The body is the same for both codes; the flag only selects whether the pending step is
  // reported as 428 or as a 200.
  return json_answer(as_428 ? 428 : 200, o);
}

SimResponse SimBroker::login(const std::string& body) {
  auto o = parse_object(body);
  if (!o) return error_answer(400, "malformed sign-in request");
  SimUser* user = find_user(str_field(*o, "username"));
  // An unknown user and a wrong password get the same answer, so the reply does not tell which one
  // it was.
  if (user == nullptr || user->password != str_field(*o, "password")) return error_answer(401, "invalid credentials");
  // A pending stage stops sign-in here: no bearer is granted until the matching follow-up call
  // succeeds.
  if (user->stage != SignInStage::None) return stage_answer(*user, user->stage, user->stage_as_428);
  json::object a{{"bearer", grant(*user)},
                 {"user_id", "user-" + user->username},
                 {"roles", string_array(user->roles)},
                 {"onboarding_required", user->onboarding_required},
                 {"workspace_blocking", user->workspace_blocking},
                 {"required_actions", string_array(user->required_actions)}};
  // Unlike a stage, onboarding comes with a bearer already granted. The two challenges differ in
  // stage, so each works only with its own call, change-password or recovery setup, and both go
  // through the handlers that staged sign-ins use.
  if (user->onboarding_required || user->workspace_blocking) {
    std::string pc = "chl-" + random_token(12);
    std::string rs = "chl-" + random_token(12);
    challenges_[pc] = {user->username, SignInStage::PasswordChange};
    challenges_[rs] = {user->username, SignInStage::RecoveryQuestions};
    a["onboarding"] = json::object{{"password_change_challenge", pc}, {"recovery_setup_challenge", rs},
                                   {"catalogue", catalogue_value(config_.catalogue)}};
  }
  return json_answer(200, a);
}

// Serves both second-factor routes. They accept the same challenge and differ only in the field
// read and the stored code compared, so a user can switch from one to the other with the challenge
// in hand.
SimResponse SimBroker::totp(const std::string& body, bool recovery) {
  auto o = parse_object(body);
  if (!o) return error_answer(400, "malformed request");
  auto it = challenges_.find(str_field(*o, "challenge"));
  if (it == challenges_.end() || it->second.second != SignInStage::TwoFactor) return error_answer(401, "unknown challenge");
  SimUser* user = find_user(it->second.first);
  if (user == nullptr) return error_answer(401, "unknown user");
  const std::string given = str_field(*o, recovery ? "recovery_code" : "code");
  if (given != (recovery ? user->recovery_code : user->totp_code)) {
    // A refused code is counted but the challenge stays, so the next try can reuse it. The count
    // covers both kinds of code and is not reset by a later success.
    accounts_.count_refused_code(user->username);
    return error_answer(401, "code rejected");
  }
  // Erasing on success makes the challenge single use. It is fine to do before the grant, because
  // user points into the user list and not into the erased entry.
  challenges_.erase(it);
  return json_answer(200, json::object{{"bearer", grant(*user)}, {"user_id", "user-" + user->username}});
}

SimResponse SimBroker::change_password(const std::string& body) {
  auto o = parse_object(body);
  if (!o) return error_answer(400, "malformed request");
  auto it = challenges_.find(str_field(*o, "challenge"));
  if (it == challenges_.end() || it->second.second != SignInStage::PasswordChange) return error_answer(401, "unknown challenge");
  SimUser* user = find_user(it->second.first);
  if (user == nullptr) return error_answer(401, "unknown user");
  challenges_.erase(it);
  user->password = str_field(*o, "new_password");
  // Clearing the stage lets the next sign-in with the new password go straight to a bearer. This
  // answer already carries one, so the client need not sign in again.
  user->stage = SignInStage::None;
  return json_answer(200, json::object{{"bearer", grant(*user)}, {"user_id", "user-" + user->username}});
}

SimResponse SimBroker::recovery_setup(const std::string& body) {
  auto o = parse_object(body);
  if (!o) return error_answer(400, "malformed request");
  auto it = challenges_.find(str_field(*o, "challenge"));
  if (it == challenges_.end() || it->second.second != SignInStage::RecoveryQuestions) return error_answer(401, "unknown challenge");
  SimUser* user = find_user(it->second.first);
  if (user == nullptr) return error_answer(401, "unknown user");
  std::string reason;
  // The user's stage and the challenge are untouched at this point, so after a 422 the client can
  // correct the answers and send them again with the same challenge.
  if (!accounts_.store_answers(*user, *o, config_.catalogue, reason)) return error_answer(422, reason);
  challenges_.erase(it);
  user->stage = SignInStage::None;
  return json_answer(200, json::object{{"bearer", grant(*user)}, {"user_id", "user-" + user->username}});
}

SimResponse SimBroker::catalogue() const { return json_answer(200, catalogue_value(config_.catalogue)); }

SimResponse SimBroker::create_session(const RecordedRequest& rq, const std::string* endpoint_id) {
  auto user = bearer_user(rq);
  if (!user) return error_answer(401, "invalid bearer");
  // The session book has its own mutex, taken here while the broker's is held; nothing in the book
  // calls back into the broker, so the two are locked in one order.
  IssuedSession s = sessions_.issue(*user, endpoint_id ? *endpoint_id : std::string(), now() + config_.session_ttl_seconds);
  json::object a{{"session_id", s.session_id}, {"capability", s.capability}};
  if (endpoint_id != nullptr) {
    a["endpoint_id"] = *endpoint_id;
    const std::string join = "join-" + random_token(8);
    a["join_id"] = join;
    a["operator_id"] = "operator-" + *user;
    // The value returned by issue is a copy, so the join details must be written to the book
    // separately for a later find to see them. They match the ones put in the answer above.
    sessions_.set_join(s.session_id, join, "operator-" + *user);
  }
  a["multiplex"] = config_.mux_address;
  a["multiplex_tls"] = config_.mux_tls;
  a["expires_at"] = s.expires_at;
  return json_answer(200, a);
}

SimResponse SimBroker::refresh(const RecordedRequest& rq, const std::string& session_id) {
  auto user = bearer_user(rq);
  if (!user) return error_answer(401, "invalid bearer");
  // Rotation stores a new capability and counts the full lifetime from now, not from the old
  // expiry. With a lifetime of 600 and a clock at 1000 the session expires at 1600, whatever was
  // left before.
  auto s = sessions_.rotate(session_id, now() + config_.session_ttl_seconds);
  if (!s) return error_answer(404, "unknown session");
  return json_answer(200, json::object{{"session_id", s->session_id},
                                       {"capability", s->capability},
                                       {"multiplex", config_.mux_address},
                                       {"multiplex_tls", config_.mux_tls},
                                       {"expires_at", s->expires_at}});
}

SimResponse SimBroker::recommended_version() const {
  json::object a{{"recommended_version", config_.recommended_version}};
  // Without a configured URL the key is left out altogether, not sent as null.
  if (config_.release_url) a["release_url"] = *config_.release_url;
  return json_answer(200, a);
}

// The report itself is not parsed; handle has already recorded the request, so its body can be
// read back from the request list.
SimResponse SimBroker::diagnostics(const RecordedRequest& rq) {
  if (!bearer_user(rq)) return error_answer(401, "invalid bearer");
  SimResponse r;
  r.status = 204;
  return r;
}

// Runs without the mutex and changes state only through the public methods, each of which locks
// for itself. Several such calls in one request are therefore not atomic: a client request can
// arrive between two added rules.
SimResponse SimBroker::admin(const RecordedRequest& rq) {
  const std::string path = rq.path();
  if (path == "/_sim/requests") {
    // On this path DELETE empties the record, and any other method lists it.
    if (rq.method == "DELETE") {
      clear_requests();
      return SimResponse{204};
    }
    json::array a;
    for (const auto& r : requests()) a.push_back(record_json(r));
    return json_answer(200, a);
  }
  if (path == "/_sim/rules") {
    if (rq.method == "DELETE") {
      clear_rules();
      return SimResponse{204};
    }
    json::error_code ec;
    json::value v = json::parse(rq.body, ec);
    if (ec) return error_answer(400, "rules must be JSON");
    // A single rule may be sent without brackets; wrapping it lets one loop serve both forms.
    json::array list = v.is_array() ? v.as_array() : json::array{v};
    for (const auto& item : list) {
      if (!item.is_object()) return error_answer(400, "a rule must be an object");
      const auto& o = item.as_object();
      ScriptRule rule;
      rule.method = str_field(o, "method");
      // Path, count, status and the other optional fields are set only when present with the
      // expected type, so otherwise the defaults of ScriptRule stand. A count sent as the text
      // "2", for example, is ignored.
      if (auto* p = o.if_contains("path"); p && p->is_string()) rule.path = std::string(p->as_string());
      if (auto* t = o.if_contains("times"); t && t->is_int64()) rule.times = static_cast<int>(t->as_int64());
      if (auto* b = o.if_contains("builtin_answer"); b && b->is_bool()) rule.builtin_answer = b->as_bool();
      if (auto* s = o.if_contains("status"); s && s->is_int64()) rule.response.status = static_cast<int>(s->as_int64());
      rule.response.body = str_field(o, "body");
      if (auto* d = o.if_contains("delay_ms"); d && d->is_int64()) rule.response.delay = std::chrono::milliseconds(d->as_int64());
      const std::string delivery = str_field(o, "delivery");
      // Only these two words change the delivery; any other text, or none, keeps the default.
      if (delivery == "drop") rule.response.delivery = Delivery::DropConnection;
      if (delivery == "cut") rule.response.delivery = Delivery::CutBody;
      if (auto* c = o.if_contains("cut_after"); c && c->is_int64()) rule.response.cut_after = static_cast<std::size_t>(c->as_int64());
      if (auto* h = o.if_contains("headers"); h && h->is_object()) {
        for (const auto& kv : h->as_object()) {
          // Header values that are not strings are skipped. As the headers come from a JSON
          // object, a rule can give each name only once.
          if (kv.value().is_string()) rule.response.headers.emplace_back(std::string(kv.key()), std::string(kv.value().as_string()));
        }
      }
      // Rules are appended, so one added earlier keeps precedence over a later one that matches
      // the same request.
      add_rule(std::move(rule));
    }
    return SimResponse{204};
  }
  if (path == "/_sim/users" && rq.method == "POST") {
    auto o = parse_object(rq.body);
    if (!o) return error_answer(400, "a user must be a JSON object");
    SimUser u{str_field(*o, "username"), str_field(*o, "password")};
    // A missing stage reads as empty text, which means no stage, so only a word that is present
    // and unknown is refused.
    auto stage = stage_from_word(str_field(*o, "stage"));
    if (!stage) return error_answer(400, "unknown stage");
    u.stage = *stage;
    if (auto* b = o->if_contains("stage_as_428"); b && b->is_bool()) u.stage_as_428 = b->as_bool();
    // The user is built afresh from this body, so posting an existing name also puts its roles,
    // codes and recovery answers back to their defaults.
    add_user(std::move(u));
    return SimResponse{204};
  }
  if (path == "/_sim/revoke" && rq.method == "POST") {
    auto o = parse_object(rq.body);
    if (!o) return error_answer(400, "expected {\"username\": ...}");
    // The next session call with one of these bearers gets a 401. An unknown username simply
    // matches nothing, and the answer is still 204.
    revoke_bearers(str_field(*o, "username"));
    return SimResponse{204};
  }
  return error_answer(404, "unknown admin path");
}

}  // namespace qm::sim
