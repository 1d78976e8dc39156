/*
 * Checks both directions of the control message codec: JSON text read into a `ControlMsg`, and a
 * `ControlMsg` written back to JSON. Reading is pinned down mostly by a table of payloads and
 * exact error texts, so a changed word or column fails a test. Writing is compared byte for byte,
 * including which members are left out. A last test sends each variant through the writer and then
 * the reader and expects an equal value. Small helpers build payloads by adding one member to a
 * message that is already valid, so a fault can come only from that member.
 */
#include "client/core/link/control_msg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Folds success and failure into one string, so that a table row can expect either "ok" or an
// exact error text.
std::string outcome(std::string_view payload) {
  auto msg = parse_control_msg(payload);
  return msg ? "ok" : msg.error().text();
}

std::string text_of(const ControlMsg& msg) {
  auto bytes = session_control_serializer(msg);
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

// Holds just the two members a welcome requires. It must end in the closing brace of the object,
// because `welcome_with` cuts off the last character to append a member.
constexpr std::string_view kWelcomeHead = R"({"type":"welcome","geometry":[800,600],"channels":[0,1]})";

// For `"abilities":null` the result is the head without its brace, then a comma, the member and a
// new brace. The member must be a complete name and value pair.
std::string welcome_with(std::string_view member) {
  std::string s(kWelcomeHead.substr(0, kWelcomeHead.size() - 1));
  return s + "," + std::string(member) + "}";
}
// The fixed part already has what a hello requires, so adding `"ver":256` is reported as a
// duplicate before its range matters.
std::string hello_with(std::string_view member) {
  return R"({"type":"hello","sid":"s","cap":"c","ver":1,)" + std::string(member) + "}";
}

// Two kinds of fault are told apart. Broken JSON and a bad or missing `type` carry a line and
// column; a wrong, missing or repeated field of a known variant does not. In `{"type":"PING"}` the
// column is 14, the closing quote of the tag, so a position marks where the reader stood when it
// noticed the fault, not where the value began.
TEST(ControlMsgRead, FaultsUseTheReaderTextsAndOnlyScanFaultsHaveAPosition) {
  struct Case {
    // Owns its text, because the helpers return temporaries that a view would outlive.
    std::string payload;
    std::string outcome;
  };
  // Some rows depend on limits. 18446744073709551616 is one more than a u64 holds, so it is read
  // as a floating point number and fails by type, while 256 for `ver` is still an integer and
  // fails by value. Text that is not valid UTF-8 is a scan fault even inside a field, hence its
  // position at column 41, the string's closing quote. In the array form the lengths leave out the
  // tag: `["ping",3]` has length 1. Trailing members with defaults may be missing there, so
  // `["hello","s","c",1]` is accepted although the variant has five.
  const Case cases[] = {
      // Scan and tag faults (positioned).
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"ping","n":1,"ts_us":2}x)", "trailing characters at line 1 column 32"},
      {"{\"type\":\"ping\",\"n\":1,\"ts_us\":2}\n", "ok"},
      {" \t{\"type\":\"ping\",\"n\":1,\"ts_us\":2}\r\n ", "ok"},
      {R"({"type":"ping","type":"pong"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"PING"})", "unknown variant `PING`, expected one of `hello`, `welcome`, `ping`, `pong`, `disconnect` at line 1 column 14"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"n":1})", "missing field `type` at line 1 column 7"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum ControlMsg at line 1 column 7"},
      {R"(null)", "invalid type: null, expected internally tagged enum ControlMsg at line 1 column 4"},
      {R"({"type":"ping","n":1,)", "EOF while parsing a value at line 1 column 21"},
      {R"({"type":"ping" "n":1})", "expected `,` or `}` at line 1 column 16"},
      {R"({"type":"ping",n:1})", "key must be a string at line 1 column 16"},
      {"{\"type\":\"ping\",\n\"n\":1,\"ts_us\":2,}", "trailing comma at line 2 column 17"},
      // Field faults (no position).
      {R"({"n":4,"ts_us":9,"type":"pong"})", "ok"},
      {R"({"type":"ping","n":1})", "missing field `ts_us`"},
      {R"({"type":"ping","n":1,"n":2,"ts_us":3})", "duplicate field `n`"},
      {R"({"type":"ping","n":1,"ts_us":2,"extra":{"a":[null]}})", "ok"},
      {R"({"type":"ping","n":1,"ts_us":2,"reason":5,"geometry":"x"})", "ok"},  // other variants' fields are skipped
      {R"({"type":"welcome","geometry":[800,600]})", "missing field `channels`"},
      {R"({"type":"welcome"})", "missing field `geometry`"},
      {R"({"type":"disconnect","reason":null})", "invalid type: null, expected a string"},
      {"{\"type\":\"disconnect\",\"reason\":\"b\x87 \\u00e9\"}", "invalid unicode code point at line 1 column 41"},
      {R"({"type":"pong","n":18446744073709551615,"ts_us":0})", "ok"},
      {R"({"type":"pong","n":18446744073709551616,"ts_us":0})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"pong","n":-1,"ts_us":0})", "invalid value: integer `-1`, expected u64"},
      {hello_with(R"("ver":256)"), "duplicate field `ver`"},
      {R"({"type":"hello","sid":"s","cap":"c","ver":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"hello","sid":"s","cap":"c","ver":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"type":"hello","sid":"s","cap":"c","ver":"1"})", "invalid type: string \"1\", expected u8"},
      {R"({"type":"hello","sid":"s","cap":"c"})", "missing field `ver`"},
      {R"({"type":"hello","sid":null,"cap":"c","ver":1})", "invalid type: null, expected a string"},
      // Enumerations.
      {hello_with(R"("encoder_preference":"h264")"), "ok"},
      {hello_with(R"("encoder_preference":{"h264":null})"), "ok"},
      {hello_with(R"("encoder_preference":{"h264":{}})"), "ok"},
      {hello_with(R"("encoder_preference":{"h264":null,"av1":null})"), "invalid value: map, expected map with a single key"},
      {hello_with(R"("encoder_preference":{"h264":[]})"), "invalid type: sequence, expected unit"},
      {hello_with(R"("encoder_preference":null)"), "invalid type: null, expected string or map"},
      {hello_with(R"("encoder_preference":1)"), "invalid type: integer `1`, expected string or map"},
      {hello_with(R"("encoder_preference":"ZRLE")"), "unknown variant `ZRLE`, expected one of `zrle`, `h264`, `av1`"},
      {hello_with(R"("client_preferences":{"header_mode":"tiny"})"),
       "unknown variant `tiny`, expected one of `visible`, `compact`, `hidden`"},
      {welcome_with(R"("ice_servers":[{"credential_type":"bearer"}])"), "unknown variant `bearer`, expected `password` or `oauth`"},
      // Nested records and lists.
      {hello_with(R"("client_preferences":{})"), "ok"},
      {hello_with(R"("client_preferences":{"transfer_drawer_auto_open":null})"), "invalid type: null, expected a boolean"},
      {hello_with(R"("client_preferences":5)"), "invalid type: integer `5`, expected struct ClientPreferences"},
      {hello_with(R"("client_preferences":["compact",false])"), "ok"},
      {hello_with(R"("client_preferences":["compact",false,1,true,"",9])"), "invalid length 6, expected 5 elements in sequence"},
      {welcome_with(R"("abilities":null)"), "invalid type: null, expected struct Abilities"},
      {welcome_with(R"("ice_servers":{})"), "invalid type: map, expected a sequence"},
      {welcome_with(R"("ice_servers":["x"])"), "invalid type: string \"x\", expected struct WebRtcIceServerConfig"},
      {welcome_with(R"("ice_servers":[{"urls":"stun:x"}])"), "invalid type: string \"stun:x\", expected a sequence"},
      {welcome_with(R"("ice_servers":[{"credentialType":"oauth","credential_type":"oauth"}])"), "duplicate field `credential_type`"},
      {welcome_with(R"("ice_servers":[{"expires_at_unix":1,"expiresAtUnix":1}])"), "duplicate field `expires_at_unix`"},
      {welcome_with(R"("ice_servers":[{"username":null,"credential":null,"expires_at_unix":null}])"), "ok"},
      {welcome_with(R"("ice_servers":[[["stun:a"],"u"],[],{}])"), "ok"},
      {welcome_with(R"("ice_servers":[["stun:a"]])"), "invalid type: string \"stun:a\", expected a sequence"},
      {R"({"type":"welcome","geometry":[800],"channels":[]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"welcome","geometry":[800,600,1],"channels":[]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"welcome","geometry":[800,-600],"channels":[]})", "invalid value: integer `-600`, expected u32"},
      {R"({"type":"welcome","geometry":[800,600],"channels":0})", "invalid type: integer `0`, expected a sequence"},
      {R"({"type":"welcome","geometry":[800,600],"channels":[1,256]})", "invalid value: integer `256`, expected u8"},
      // Array form.
      {R"(["pong",3,4])", "ok"},
      {R"(["ping",3])", "invalid length 1, expected struct variant ControlMsg::Ping with 2 elements"},
      {R"(["ping",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["disconnect"])", "invalid length 0, expected struct variant ControlMsg::Disconnect with 1 element"},
      {R"(["disconnect","bye","more"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["hello","s","c"])", "invalid length 2, expected struct variant ControlMsg::Hello with 5 elements"},
      {R"(["hello","s","c",1])", "ok"},
      {R"(["welcome",[1,2],[0]])", "ok"},
      {R"(["welcome",[1,2]])", "invalid length 1, expected struct variant ControlMsg::Welcome with 6 elements"},
      {R"([["ping"],1,2])", "invalid type: sequence, expected variant identifier at line 1 column 1"},
  };
  // The payload is printed with a mismatch, since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.payload), c.outcome) << c.payload;
}

TEST(ControlMsgRead, NestingDeeperThan127LevelsFailsWhileScanning) {
  auto with_depth = [](int levels) {  // the message object itself is level 1
    // The object takes one level and the brackets the other `levels - 1`. They sit under the
    // unknown member `x`, which shows that skipped values count towards the depth too.
    return R"({"type":"ping","n":1,"ts_us":2,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(outcome(with_depth(127)), "ok");
  // The text before the first bracket is 35 characters long, and 128 levels need 127 brackets, so
  // the last opening bracket is at column 35 + 127 = 162. The fault is raised there, before a
  // single bracket closes.
  EXPECT_EQ(outcome(with_depth(128)), "recursion limit exceeded at line 1 column 162");
}

TEST(ControlMsgRead, MembersReachTheirFields) {
  auto pong = parse_control_msg(R"({"n":4,"ts_us":9,"type":"pong"})");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, ControlMsg(ControlMsg::Pong{4, 9}));
  // The position of `type` among the members must make no difference to the result.
  EXPECT_EQ(*parse_control_msg(R"({"type":"pong","n":4,"ts_us":9})"), *pong);
  EXPECT_EQ(*parse_control_msg(R"(["pong",3,4])"), ControlMsg(ControlMsg::Pong{3, 4}));

  auto welcome = parse_control_msg(kWelcomeHead);
  ASSERT_TRUE(welcome);
  const auto& w = std::get<ControlMsg::Welcome>(*welcome);
  EXPECT_EQ(w.geometry, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  EXPECT_EQ(w.channels, (std::vector<std::uint8_t>{0, 1}));
  // These members are absent from the payload, so from here on the defaults are checked.
  EXPECT_EQ(w.abilities, Abilities{});
  EXPECT_EQ(w.encoder_preference, EncoderPreference::Zrle);
  EXPECT_EQ(w.client_preferences, ClientPreferences{});
  EXPECT_TRUE(w.ice_servers.empty());

  auto prefs = parse_control_msg(hello_with(R"("client_preferences":{"header_mode":"compact"})"));
  ASSERT_TRUE(prefs);
  // Starts from the defaults and changes one member, so the comparison also proves that a partly
  // filled object leaves the other preferences at their defaults.
  ClientPreferences compact;
  compact.header_mode = HeaderMode::Compact;
  EXPECT_EQ(std::get<ControlMsg::Hello>(*prefs).client_preferences, compact);

  // The map form with a null value must mean the same as the plain string "h264".
  auto enc = parse_control_msg(hello_with(R"("encoder_preference":{"h264":null})"));
  ASSERT_TRUE(enc);
  EXPECT_EQ(std::get<ControlMsg::Hello>(*enc).encoder_preference, EncoderPreference::H264);

  // The camelCase spellings are accepted on reading, and a null is read as an absent value. The
  // table above shows that both spellings count as one field, since giving both is a duplicate.
  auto ice = parse_control_msg(welcome_with(R"("ice_servers":[{"credentialType":"oauth","expiresAtUnix":5,"username":null}])"));
  ASSERT_TRUE(ice);
  const auto& entry = std::get<ControlMsg::Welcome>(*ice).ice_servers.at(0);
  EXPECT_EQ(entry.credential_type, CredentialType::Oauth);
  EXPECT_EQ(entry.expires_at_unix, std::optional<std::uint64_t>(5));
  EXPECT_FALSE(entry.username);
  EXPECT_FALSE(entry.credential);
  EXPECT_TRUE(entry.urls.empty());
  // Writing uses the snake_case names whichever spelling was read, and leaves out the empty list
  // and the absent optionals.
  EXPECT_EQ(json::to_text(entry), R"({"credential_type":"oauth","expires_at_unix":5})");

  // Covers the overload that takes raw bytes, with the array form as its input.
  std::vector<std::uint8_t> bytes{'[', '"', 'p', 'i', 'n', 'g', '"', ',', '1', ',', '2', ']'};
  EXPECT_EQ(*parse_control_msg(std::span<const std::uint8_t>(bytes)), ControlMsg(ControlMsg::Ping{1, 2}));
}

TEST(ControlMsgWrite, ClientMessagesAreByteExact) {
  // Only `sid` and `cap` are set, so this text also fixes the default of each other member and the
  // order in which members are written. A changed default shows up here.
  EXPECT_EQ(text_of(ControlMsg::Hello{.sid = "S", .cap = "C"}),
            R"({"type":"hello","sid":"S","cap":"C","ver":1,"encoder_preference":"zrle","client_preferences":)"
            R"({"header_mode":"visible","transfer_drawer_auto_open":true,"transfer_drawer_auto_close_ms":1200,)"
            R"("popout_first":false,"client_instruction":""}})");
  EXPECT_EQ(text_of(ControlMsg::Ping{.n = 7, .ts_us = 5}), R"({"type":"ping","n":7,"ts_us":5})");
}

TEST(ControlMsgWrite, OptionalPartsAreLeftOutAndTextsEscaped) {
  ControlMsg::Welcome w;
  w.geometry = {1920, 1080};
  w.channels = {0, 1, 9};
  w.abilities.chat = true;
  w.client_preferences.client_instruction = "line one\nsay \"hi\"\x01";
  std::string text = text_of(w);
  EXPECT_EQ(text.find("ice_servers"), std::string::npos);
  EXPECT_NE(text.find(R"("client_instruction":"line one\nsay \"hi\"\u0001")"), std::string::npos) << text;
  // `rfind` with position 0 can match only at the start, so this is a prefix test. It leaves the
  // remaining abilities open.
  EXPECT_EQ(text.rfind(R"({"type":"welcome","geometry":[1920,1080],"channels":[0,1,9],"abilities":{"print":false,)", 0), 0u);

  // An entry with nothing set is still written, as `{}`, so the number and order of servers
  // survive.
  w.ice_servers.push_back({});
  // `Password` is the default credential type and is left out of the expected text, whereas an
  // expiry of 0 is written, because an optional that holds zero is not the same as an empty one.
  w.ice_servers.push_back({.urls = {"turn:a", "turn:b"}, .username = "u", .credential = "p",
                           .credential_type = CredentialType::Password, .expires_at_unix = 0});
  text = text_of(w);
  EXPECT_NE(text.find(R"("ice_servers":[{},{"urls":["turn:a","turn:b"],"username":"u","credential":"p","expires_at_unix":0}]})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text_of(ControlMsg::Disconnect{"gone \xc3\xa9"}), "{\"type\":\"disconnect\",\"reason\":\"gone \xc3\xa9\"}");
}

TEST(ControlMsgWrite, EveryVariantReadsBackAsItWasWritten) {
  ControlMsg::Welcome full;
  // The largest values of the field types are used here: 4294967295 for u32, 255 for u8 and
  // 18446744073709551615 for u64. The last would lose digits if it passed through a double on the
  // way.
  full.geometry = {4294967295u, 1};
  full.channels = {255};
  full.abilities.print = full.abilities.client_download_metadata = true;
  full.encoder_preference = EncoderPreference::Av1;
  full.client_preferences = {HeaderMode::Hidden, false, 18446744073709551615u, true, "\t\u2603"};
  // The entry mixes a missing username with a present credential, so a reader or writer that
  // confused the two would fail the comparison.
  full.ice_servers.push_back({{"stun:x"}, std::nullopt, "c", CredentialType::Oauth, 1700000000});
  const ControlMsg messages[] = {
      ControlMsg::Hello{"sid", "cap", 255, EncoderPreference::H264, {}},
      full,
      ControlMsg::Ping{0, 18446744073709551615u},
      ControlMsg::Pong{3, 4},
      ControlMsg::Disconnect{""},
  };
  for (const ControlMsg& m : messages) {
    auto back = parse_control_msg(text_of(m));
    // Stops before `*back` is read when parsing has failed, and prints the reader's error.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m) << text_of(m);
  }
}

}  // namespace
}  // namespace qm
