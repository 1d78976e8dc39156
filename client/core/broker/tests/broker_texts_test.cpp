// The texts every broker call shares: error texts, body excerpts, the chain text, the
// base URL and the path-segment encoding.
#include <gtest/gtest.h>

#include "client/core/broker/broker_error.hpp"

namespace qm::broker {
namespace {

TEST(BrokerError, DisplayTexts) {
  EXPECT_EQ(BrokerError::invalid_credentials().text(), "invalid credentials");
  EXPECT_EQ(BrokerError::password_change_required("c", true).text(), "password change required");
  EXPECT_EQ(BrokerError::recovery_questions_required("c", {{"a", "b"}}).text(), "recovery questions required");
  EXPECT_EQ(BrokerError::two_factor_required("secret-challenge").text(), "two-factor required");
  EXPECT_EQ(BrokerError::admin_passkey_required("https://x/", true).text(), "privileged admin passkey required");
  EXPECT_EQ(BrokerError::password_reset_unavailable().text(), "password reset is not available");
  EXPECT_EQ(BrokerError::unreachable("d").text(), "broker unreachable: d");
  EXPECT_EQ(BrokerError::rejected("d").text(), "broker rejected request: d");
  EXPECT_EQ(BrokerError::other("d").text(), "broker error: d");
}

TEST(BrokerError, StatusErrorQuotesAnExcerptCutAtACharacterBoundary) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(status_error("login", 500, ascii).text(), "broker rejected request: login http 500: " + std::string(200, 'a'));
  EXPECT_EQ(status_error("login", 500, "").text(), "broker rejected request: login http 500: ");
  EXPECT_EQ(status_error("login", 404, std::string(200, 'b')).detail, "login http 404: " + std::string(200, 'b'));

  // A three-byte character at bytes 199..201: the excerpt stops before it.
  std::string body = std::string(199, 'x') + "\u20ac" + std::string(50, 'y');
  EXPECT_EQ(body_excerpt(body, 200), std::string(199, 'x'));
  // A two-byte character at 239..240 against the 240-byte limit.
  body = std::string(239, 'x') + "\u00e9" + "tail";
  EXPECT_EQ(body_excerpt(body, 240), std::string(239, 'x'));
  // A character that ends exactly at the limit stays.
  body = std::string(198, 'x') + "\u00e9" + "tail";
  EXPECT_EQ(body_excerpt(body, 200), std::string(198, 'x') + "\u00e9");
  // Bytes that are not UTF-8 at all are cut by the same rule, never overrun.
  EXPECT_EQ(body_excerpt(std::string(250, '\x80'), 200), "");
}

TEST(BrokerError, ChainTextJoinsAndCutsAt400Bytes) {
  EXPECT_EQ(error_chain_text({"outer", "middle", "inner"}), "outer \u2014 middle \u2014 inner");
  EXPECT_EQ(error_chain_text({std::string(400, 'a')}), std::string(400, 'a'));
  EXPECT_EQ(error_chain_text({std::string(401, 'a')}), std::string(400, 'a') + "\u2026");
  // Byte 400 inside the separator's em dash (bytes 397..401 are " \u2014 " from 396).
  std::string joined = error_chain_text({std::string(397, 'a'), "bbbb"});
  EXPECT_EQ(joined, std::string(397, 'a') + " \u2026");
  EXPECT_LE(error_chain_text({std::string(1000, 'z'), "more"}).size(), 403u);
}

TEST(BrokerError, BaseUrlLosesEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(normalize_base_url("https://b.example///"), "https://b.example");
  EXPECT_EQ(normalize_base_url("https://b.example/api/"), "https://b.example/api");
  EXPECT_EQ(normalize_base_url("/"), "");
  EXPECT_EQ(normalize_base_url(" https://b.example "), " https://b.example ");
  EXPECT_EQ(normalize_base_url("https://b.example/\u00e9"), "https://b.example/\u00e9");
}

TEST(BrokerError, PercentEncodeSegment) {
  EXPECT_EQ(percent_encode_segment("ab c/\u00e9~"), "ab%20c%2F%C3%A9~");
  EXPECT_EQ(percent_encode_segment(""), "");
  EXPECT_EQ(percent_encode_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_segment("../x?y#z%"), "..%2Fx%3Fy%23z%25");
  EXPECT_EQ(percent_encode_segment(std::string("\0\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace qm::broker
