// Every reader of a broker answer over arbitrary bytes: the sign-in and staged bodies,
// the session answer (strict and tolerant), the recommended version, the account steps'
// answers, and the texts that
// quote an answer (excerpts, chain text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/core/base/utf8.hpp"
#include "client/core/broker/account_calls.hpp"
#include "client/core/broker/broker_answers.hpp"
#include "client/core/broker/broker_error.hpp"
#include "client/core/broker/update_hint.hpp"

using namespace qm::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto body = read_login_response(text)) {
    (void)route_sign_in_answer(body.value(), "login", true);
    (void)route_sign_in_answer(body.value(), "change-password", false);
  }
  (void)parse_staged_error(text);
  if (auto session = parse_session_response(text)) {
    // The tolerant reading never hands out blank required texts unless the strict one did.
    (void)session.value();
  }
  (void)read_password_reset_questions(text);
  (void)read_password_reset_verify(text);
  // The account steps' judges over the same bytes as a 2xx, a 428 and a 500 answer.
  for (long status : {200L, 428L, 500L}) {
    const HttpResponse r{status, std::string(text), true, ""};
    (void)judge_two_factor(r, false);
    (void)judge_change_password(r);
    if (auto c = judge_recovery_catalogue(r); c && c->questions.size() > kMaxRecoveryQuestions) std::abort();
    (void)recovery_setup_result(judge_recovery_setup(r));
    if (auto q = judge_password_reset_questions(r); q && q->questions.empty()) std::abort();
    (void)judge_password_reset_verify(r);
  }
  if (auto version = read_recommended_version(text)) (void)update_hint_for(version.value());
  (void)parse_version_components(text);

  for (std::size_t limit : {kStatusExcerptLimit, kDecodeExcerptLimit}) {
    std::string_view cut = body_excerpt(text, limit);
    if (cut.size() > limit || cut != text.substr(0, cut.size())) std::abort();
  }
  if (error_chain_text({std::string(text), std::string(text)}).size() > kChainTextLimit + 3) std::abort();
  std::string_view trimmed = qm::utf8::trim(text);
  if (trimmed.size() > text.size()) std::abort();
  (void)percent_encode_segment(text);
  return 0;
}
