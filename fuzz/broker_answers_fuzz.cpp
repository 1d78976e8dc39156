// Every reader of a broker answer over arbitrary bytes: the sign-in and staged bodies,
// the session answer (strict and tolerant), the recommended version, the account steps'
// answers, the bounds of the texts that become headers and paths, and the texts that
// quote an answer (excerpts, chain text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/base/utf8.hpp"
#include "client/core/broker/account_calls.hpp"
#include "client/core/broker/broker_answers.hpp"
#include "client/core/broker/broker_error.hpp"
#include "client/core/broker/update_hint.hpp"

using namespace qm::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // No text that becomes a header, a path, a host or an address to open is ever longer
  // than its bound, whichever reading took it.
  auto within = [](const std::optional<std::string>& s, std::size_t max) {
    if (s && s->size() > max) std::abort();
  };
  if (auto body = read_login_response(text)) {
    within(body->bearer, kMaxTokenBytes);
    (void)route_sign_in_answer(body.value(), "login", true);
    (void)route_sign_in_answer(body.value(), "change-password", false);
  }
  (void)parse_staged_error(text);
  if (auto session = parse_session_response(text)) {
    within(session->capability, kMaxTokenBytes);
    for (const auto& id : {std::optional(session->session_id), std::optional(session->multiplex), session->endpoint_id,
                           session->join_id, session->operator_id}) {
      within(id, kMaxIdBytes);
    }
  }
  (void)read_password_reset_questions(text);
  (void)read_password_reset_verify(text);
  // The account steps' judges over the same bytes as a 2xx, a 428 and a 500 answer.
  for (long status : {200L, 428L, 500L}) {
    const HttpResponse r{status, std::string(text), true, ""};
    if (auto granted = judge_two_factor(r, false)) within(granted->bearer, kMaxTokenBytes);
    (void)judge_change_password(r);
    if (auto c = judge_recovery_catalogue(r); c && c->questions.size() > kMaxRecoveryQuestions) std::abort();
    (void)recovery_setup_result(judge_recovery_setup(r));
    if (auto q = judge_password_reset_questions(r); q && q->questions.empty()) std::abort();
    (void)judge_password_reset_verify(r);
  }
  if (auto version = read_recommended_version(text)) {
    within(version->release_url, kMaxUrlBytes);
    within(version->metadata_url, kMaxUrlBytes);
    (void)update_hint_for(version.value());
  }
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
