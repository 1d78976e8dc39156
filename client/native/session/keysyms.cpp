#include "client/native/session/keysyms.hpp"

#include <array>

#include "client/core/base/utf8.hpp"

namespace qm::native {

using input::Key;

namespace {

constexpr int idx(Key k) { return static_cast<int>(k); }

// Names in the order of input::Key.
constexpr std::array<std::string_view, input::kKeyCount> kNames = [] {
  std::array<std::string_view, input::kKeyCount> n{};
  constexpr std::string_view fixed[] = {
      "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Escape", "Tab", "Backspace", "Enter", "Space",
      "Insert", "Delete", "Home", "End", "PageUp", "PageDown", "Copy", "Cut", "Paste", "Colon", "Comma",
      "Backslash", "Slash", "Pipe", "Questionmark", "OpenBracket", "CloseBracket", "Backtick", "Minus", "Period",
      "Plus", "Equals", "Semicolon", "Quote"};
  std::size_t i = 0;
  for (auto s : fixed) n[i++] = s;
  constexpr std::string_view digits[] = {"Num0", "Num1", "Num2", "Num3", "Num4",
                                         "Num5", "Num6", "Num7", "Num8", "Num9"};
  for (auto s : digits) n[i++] = s;
  constexpr std::string_view letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                          "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  for (auto s : letters) n[i++] = s;
  constexpr std::string_view fkeys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",
                                        "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18",
                                        "F19", "F20", "F21", "F22", "F23", "F24", "F25", "F26", "F27",
                                        "F28", "F29", "F30", "F31", "F32", "F33", "F34", "F35"};
  for (auto s : fkeys) n[i++] = s;
  return n;
}();

}  // namespace

std::optional<std::uint32_t> named_keysym(Key key) {
  switch (key) {
    case Key::ArrowDown: return 0xFF54;
    case Key::ArrowLeft: return 0xFF51;
    case Key::ArrowRight: return 0xFF53;
    case Key::ArrowUp: return 0xFF52;
    case Key::Escape: return 0xFF1B;
    case Key::Tab: return 0xFF09;
    case Key::Backspace: return 0xFF08;
    case Key::Enter: return 0xFF0D;
    case Key::Insert: return 0xFF63;
    case Key::Delete: return 0xFFFF;
    case Key::Home: return 0xFF50;
    case Key::End: return 0xFF57;
    case Key::PageUp: return 0xFF55;
    case Key::PageDown: return 0xFF56;
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> chord_keysym(Key key) {
  const int k = idx(key);
  if (k >= idx(Key::Num0) && k <= idx(Key::Num9)) return 0x30u + static_cast<std::uint32_t>(k - idx(Key::Num0));
  if (k >= idx(Key::A) && k <= idx(Key::Z)) return 0x61u + static_cast<std::uint32_t>(k - idx(Key::A));
  switch (key) {
    case Key::Space: return 0x20;
    case Key::Comma: return 0x2C;
    case Key::Backslash: return 0x5C;
    case Key::Slash: return 0x2F;
    case Key::OpenBracket: return 0x5B;
    case Key::CloseBracket: return 0x5D;
    case Key::Backtick: return 0x60;
    case Key::Minus: return 0x2D;
    case Key::Period: return 0x2E;
    case Key::Equals: return 0x3D;
    case Key::Semicolon: return 0x3B;
    case Key::Quote: return 0x27;
    default: return std::nullopt;
  }
}

std::uint32_t keysym_for_char(char32_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return kUnicodeKeysymBase + cp;
}

std::string keysym_hex(std::uint32_t keysym) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[keysym & 0xF]);
    keysym >>= 4;
  } while (keysym != 0);
  return "0x" + digits;
}

std::string_view key_label(Key key) {
  const int k = idx(key);
  return k >= 0 && k < input::kKeyCount ? kNames[static_cast<std::size_t>(k)] : std::string_view("?");
}

std::vector<char32_t> utf8_chars(std::string_view text) {
  // A broken sequence is one replacement character for all the bytes it announced.
  const std::u32string chars = utf8::decode_all(text, utf8::Broken::Sequence);
  return std::vector<char32_t>(chars.begin(), chars.end());
}

std::string utf8_of(char32_t c) { return utf8::encode(c); }

}  // namespace qm::native
