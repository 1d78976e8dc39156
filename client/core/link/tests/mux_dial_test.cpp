// The dial's pure parts: which hosts are TLS server names, and how the failures read.
#include "client/core/link/mux_dial.hpp"

#include <gtest/gtest.h>

namespace qm::mux {
namespace {

// A name passes when its labels have 1 to 63 characters, made of letters, digits, hyphens or
// underscores, with no hyphen at either end. One trailing dot is allowed. The last label may not
// be all digits, which turns away `host.123` and dotted number forms.
TEST(MuxDial, TlsServerNames) {
  struct Case {
    std::string host;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"localhost", true},        {"gw.example.com", true},  {"gw.example.com.", true},
      {"a-b.c_d.example", true},  {"xn--bcher-kva.ch", true}, {std::string(63, 'a') + ".example", true},
      {"", false},                {"[", false},               {"-gw.example", false},
      {"gw-.example", false},     {"gw..example", false},     {".example", false},
      {"gw example", false},      {"gw/example", false},      {std::string(64, 'a') + ".example", false},
      {"1.2.3.4.5", false},       {"host.123", false},        {"under_score", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_dns_name(c.host), c.valid) << c.host;
  // Each label is valid by itself, so only the total length, above the 253 characters DNS allows,
  // can make this name fail.
  std::string long_name;
  while (long_name.size() < 251) long_name += "abcdefghi.";  // 263 bytes in all
  long_name += "com";
  EXPECT_FALSE(is_valid_dns_name(long_name));
}

TEST(MuxDial, ErrorTextsComposeFromTheInsideOut) {
  const HandshakeError dial = HandshakeError::other("dial multiplex gw:7443", "Connection refused (os error 111)");
  // The start text has an outer "multiplex: " and then the text of the kind, so the multiplex kind
  // shows the word twice. The cause stays out of the text and is read separately.
  EXPECT_EQ(dial.start_error_text(), "multiplex: dial multiplex gw:7443");
  EXPECT_EQ(dial.cause(), "Connection refused (os error 111)");
  EXPECT_EQ(HandshakeError::multiplex("I/O: EOF in header").start_error_text(), "multiplex: multiplex: I/O: EOF in header");
  EXPECT_EQ(HandshakeError::protocol("multiplex closed before welcome").start_error_text(),
            "multiplex: protocol: multiplex closed before welcome");
  EXPECT_EQ(HandshakeError::auth("server refused: nope").start_error_text(), "multiplex: auth: server refused: nope");
  EXPECT_EQ(HandshakeError::io(IoError(IoErrorKind::TimedOut, "too slow")).start_error_text(), "multiplex: I/O: too slow");
}

TEST(MuxDial, TheConfigCopiesTheSessionAnswer) {
  broker::SessionResponseBody a;
  a.session_id = "s1";
  a.capability = "c1";
  a.multiplex = "gw:7443";
  a.endpoint_id = "e";
  const auto plain = MuxConnectConfig::from(a);
  EXPECT_EQ(plain.multiplex, "gw:7443");
  EXPECT_EQ(plain.sid, "s1");
  EXPECT_EQ(plain.cap, "c1");
  EXPECT_FALSE(plain.tls);
  // The plain config was built while this flag still had its default, so both values of `tls` are
  // covered.
  a.multiplex_tls = true;
  EXPECT_TRUE(MuxConnectConfig::from(a).tls);
}

}  // namespace
}  // namespace qm::mux
