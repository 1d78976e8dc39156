/*
 * Maps keys and characters to X11 keysyms through two tables and one rule, and holds no state. No
 * key is in both tables, so a caller may try them in either order; a key in neither gives nothing.
 */
#include "client/native/session/keysyms.hpp"

#include "client/core/base/utf8.hpp"

namespace qm::native {

using input::Key;

namespace {

constexpr int idx(Key k) { return static_cast<int>(k); }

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
  // Both range tests need Num0 to Num9 and A to Z to be consecutive in the enum. Key::Num7 gives
  // 0x37.
  if (k >= idx(Key::Num0) && k <= idx(Key::Num9)) return 0x30u + static_cast<std::uint32_t>(k - idx(Key::Num0));
  // Letters give the lowercase keysym, as Shift is not looked at: Key::C is 0x61 + 2 = 0x63, the
  // value of kKeysymC.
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
  // The gap from 0x7F to 0x9F holds control characters, which take the Unicode form like those
  // below 0x20.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  // The euro sign U+20AC becomes 0x010020AC, and a tab U+0009 becomes 0x01000009.
  return kUnicodeKeysymBase + cp;
}

std::vector<char32_t> utf8_chars(std::string_view text) {
  // A broken sequence is one replacement character for all the bytes it announced.
  const std::u32string chars = utf8::decode_all(text, utf8::Broken::Sequence);
  return std::vector<char32_t>(chars.begin(), chars.end());
}

std::string utf8_of(char32_t c) { return utf8::encode(c); }

}  // namespace qm::native
