/*
 * Turns typed text and modifier changes into key strokes, and writes strokes as the JSON payloads
 * the endpoint relay carries. Text goes through send_text_as_keys, which looks up a code for each
 * character and queues a press and a release; modifier_changes only returns its strokes, for the
 * caller to queue.
 */
#include "client/native/support/key_input.hpp"

#include "client/core/json/json_writer.hpp"
#include "client/native/support/endpoint_relay.hpp"

namespace qm::native {

std::string key_payload_json(const KeyStroke& k) {
  // Members are written in ascending key order (code, key, pressed, type), as queue_relay_payload
  // requires of its text.
  std::string out = "{\"code\":";
  json::append_quoted(out, k.code);
  if (k.key) {
    out += ",\"key\":";
    json::append_quoted(out, *k.key);
  }
  out += k.pressed ? ",\"pressed\":true" : ",\"pressed\":false";
  out += ",\"type\":\"key\"}";
  return out;
}

std::optional<std::string> text_char_code(char32_t c) {
  // Both cases give one code: 'a' and 'A' are "KeyA". Shifted symbols such as '!' and control
  // characters such as a newline have none.
  if (c >= 'a' && c <= 'z') return "Key" + std::string(1, static_cast<char>(c - 'a' + 'A'));
  if (c >= 'A' && c <= 'Z') return "Key" + std::string(1, static_cast<char>(c));
  if (c >= '0' && c <= '9') return "Digit" + std::string(1, static_cast<char>(c));
  switch (c) {
    case ' ': return "Space";
    case '\'': return "Quote";
    case ',': return "Comma";
    case '-': return "Minus";
    case '.': return "Period";
    case '/': return "Slash";
    case ';': return "Semicolon";
    case '=': return "Equal";
    case '[': return "BracketLeft";
    case '\\': return "Backslash";
    case ']': return "BracketRight";
    case '`': return "Backquote";
    default: return std::nullopt;
  }
}

std::vector<KeyStroke> modifier_changes(const ModifierFlags& now, const ModifierFlags& before) {
  // Indexes into ModifierFlags, so the order must match that type's.
  enum { kAlt, kCtrl, kShift, kMacCmd, kCommand };
  std::vector<KeyStroke> out;
  if (now[kCtrl] != before[kCtrl]) out.push_back({"ControlLeft", now[kCtrl], "Control"});
  if (now[kShift] != before[kShift]) out.push_back({"ShiftLeft", now[kShift], "Shift"});
  if (now[kAlt] != before[kAlt]) out.push_back({"AltLeft", now[kAlt], "Alt"});
  // Either flag counts as Meta, so a change from one to the other alone yields no stroke.
  const bool meta_now = now[kMacCmd] || now[kCommand];
  const bool meta_before = before[kMacCmd] || before[kCommand];
  if (meta_now != meta_before && meta_now != now[kCtrl]) out.push_back({"MetaLeft", meta_now, "Meta"});
  return out;
}

bool queue_key_payload(EndpointRelayState& s, const KeyStroke& k) {
  return queue_relay_payload(s, key_payload_json(k));
}

std::size_t send_text_as_keys(EndpointRelayState& s, std::string_view text) {
  std::size_t skipped = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) counts as one
    // character. A sequence cut off at the end moves `i` past the size, which ends the loop.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // "é" is two bytes but becomes one 0xFFFD, which has no code, so it adds one to `skipped`.
    const char32_t c = lead < 0x80 ? lead : 0xFFFD;  // only ASCII has a key; the rest is skipped
    i += len;
    // Unsupported characters use up the cap too. The scan goes on past it so that the rest is
    // counted.
    if (++chars > kMaxTextChars) {
      ++skipped;
      continue;
    }
    auto code = text_char_code(c);
    if (!code) {
      ++skipped;
      continue;
    }
    // Carries the letter's case, which the code has lost; no Shift stroke is sent.
    const std::string key(1, static_cast<char>(c));
    queue_key_payload(s, {*code, true, key});
    queue_key_payload(s, {*code, false, key});
  }
  return skipped;
}

}  // namespace qm::native
