#pragma once
// The endpoint view's key path without the GUI toolkit: key payloads, the key codes of
// typed characters on a US layout, and the modifier presses and releases between two
// modifier states.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::native {

struct EndpointRelayState;

struct KeyStroke {
  std::string code;
  bool pressed = false;
  std::optional<std::string> key;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// alt, ctrl, shift, mac-command, command: the order of QelEndpoint::sent_modifiers.
using ModifierFlags = std::array<bool, 5>;

// {"code":C,"key":K,"pressed":P,"type":"key"}, "key" only when given.
std::string key_payload_json(const KeyStroke& k);

// The code that types `c` on a US layout ("KeyA" for a and A); none when unsupported.
std::optional<std::string> text_char_code(char32_t c);

// Presses and releases of the left-hand modifier keys that take `before` to `now`.
std::vector<KeyStroke> modifier_changes(const ModifierFlags& now, const ModifierFlags& before);

// Queues one key payload; false when it was not sent (no route, no connection, full
// queue). Nothing is logged: no line per key (a password may be typed on the endpoint);
// the endpoint view logs counts per interval (key_activity.hpp).
bool queue_key_payload(EndpointRelayState& s, const KeyStroke& k);

// Longest text sent as keys at once; the rest of a longer paste is dropped.
inline constexpr std::size_t kMaxTextChars = 65'536;

// Sends each supported character of UTF-8 `text` as a press and a release. Returns the
// count of characters skipped as unsupported (or beyond the cap). Nothing of the text is logged.
std::size_t send_text_as_keys(EndpointRelayState& s, std::string_view text);

}  // namespace qm::native
