#include "client/native/support/key_input.hpp"

#include <gtest/gtest.h>

#include "client/core/base/log.hpp"
#include "client/native/support/endpoint_input.hpp"
#include "client/native/support/endpoint_relay.hpp"

namespace qm::native {
namespace {

TEST(EndpointKeys, CharacterCodes) {
  const std::pair<char32_t, const char*> supported[] = {
      {'a', "KeyA"}, {'Z', "KeyZ"}, {'0', "Digit0"}, {' ', "Space"}, {'\'', "Quote"}, {',', "Comma"}, {'-', "Minus"},
      {'.', "Period"}, {'/', "Slash"}, {';', "Semicolon"}, {'=', "Equal"}, {'[', "BracketLeft"}, {'\\', "Backslash"},
      {']', "BracketRight"}, {'`', "Backquote"}};
  for (auto [c, code] : supported) EXPECT_EQ(text_char_code(c), code) << static_cast<int>(c);
  for (char32_t c : {U'!', U'\n', U'\t', U'"', U'@', U'~', U'\x7F', U'\u00E9'}) EXPECT_FALSE(text_char_code(c));
}

TEST(EndpointKeys, ModifierChanges) {
  using M = ModifierFlags;  // alt, ctrl, shift, mac_cmd, command
  EXPECT_EQ(modifier_changes(M{false, true, false, false, false}, M{}),
            (std::vector<KeyStroke>{{"ControlLeft", true, "Control"}}));
  EXPECT_EQ(modifier_changes(M{}, M{true, false, true, false, false}),
            (std::vector<KeyStroke>{{"ShiftLeft", false, "Shift"}, {"AltLeft", false, "Alt"}}));
  // Command that mirrors ctrl never sends a meta key; a real command key does.
  EXPECT_EQ(modifier_changes(M{false, true, false, false, true}, M{}),
            (std::vector<KeyStroke>{{"ControlLeft", true, "Control"}}));
  EXPECT_EQ(modifier_changes(M{false, false, false, true, false}, M{}), (std::vector<KeyStroke>{{"MetaLeft", true, "Meta"}}));
}

TEST(EndpointKeys, PayloadsAndText) {
  EXPECT_EQ(key_payload_json({"KeyA", true, "a"}), R"({"code":"KeyA","key":"a","pressed":true,"type":"key"})");
  EXPECT_EQ(key_payload_json({"Home", false, std::nullopt}), R"({"code":"Home","pressed":false,"type":"key"})");
  EXPECT_EQ(key_payload_json({"Backslash", true, "\\"}), R"({"code":"Backslash","key":"\\","pressed":true,"type":"key"})");

  auto s = make_endpoint_relay_state();
  auto [tx, rx] = rt::make_channel<std::string>(64);
  record_sender(*s, tx);
  record_route(*s, RelayRoute{"E", "S", "J", "O"});
  EXPECT_EQ(send_text_as_keys(*s, "aB\n!\xC3\xA9"), 3u);
  std::vector<std::string> got;
  while (auto m = rx.try_recv()) {
    if (!m.ok()) break;
    got.push_back(m.value());
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"endpoint_id":"E","join_id":"J","message":{"code":"KeyA","key":"a","pressed":true,"type":"key"},"operator_id":"O","session_id":"S"})");
  EXPECT_EQ(got[3], R"({"endpoint_id":"E","join_id":"J","message":{"code":"KeyB","key":"B","pressed":false,"type":"key"},"operator_id":"O","session_id":"S"})");
}

// The events of the payloads sent to the endpoint, at every level: pointer payloads are
// INFO with the route's identifiers, only once addressed; key payloads write no line at
// all (their counts are the view's key activity line), so nothing shows what was typed,
// how much, or when.
TEST(EndpointPayloadEvents, PointerPayloadsNameTheRouteAndKeysLeaveNoLine) {
  for (const std::string level : {"trace", "debug", "info"}) {
    SCOPED_TRACE(level);
    auto s = make_endpoint_relay_state();
    auto [tx, rx] = rt::make_channel<std::string>(64);
    log::capture_to_memory(true);
    log::set_filter(*log::Filter::parse(level));
    queue_key_payload(*s, {"ControlLeft", true, "Control"});  // no route yet: neither sent nor logged
    queue_pointer_payload(*s, {1, 2}, 1, ButtonChange{true, 0});
    record_sender(*s, tx);
    record_route(*s, RelayRoute{"E", "S", "J", "O"});
    queue_key_payload(*s, {"ControlLeft", false, "Control"});
    queue_key_payload(*s, {"Home", true, std::nullopt});
    send_text_as_keys(*s, "p9");
    queue_key_payload(*s, {"KeyQ", true, std::nullopt});  // a shortcut, or a character typed with AltGr
    queue_pointer_payload(*s, {10, 20}, 5, ButtonChange{true, 2});
    const auto lines = log::captured_lines();
    log::capture_to_memory(false);
    log::set_filter(log::Filter::builtin());

    std::vector<std::string> events;
    for (const auto& l : lines) events.push_back(l.substr(l.find("INFO")));
    EXPECT_EQ(events, (std::vector<std::string>{"INFO quillmarsh: qel-support: queued pointer payload endpoint_id=\"E\" "
                                                "session_id=\"S\" join_id=\"J\" x=10 y=20 buttons=5 kind=\"down\" button=2"}));
    int sent = 0;
    while (rx.try_recv().ok()) ++sent;
    EXPECT_EQ(sent, 8);
  }
}

}  // namespace
}  // namespace qm::native
