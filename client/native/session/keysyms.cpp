#include "client/native/session/keysyms.hpp"

#include <array>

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
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (s[i + j] & 0x3F);
    if (j < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // A broken sequence: one replacement character for the bytes read so far.
      out.push_back(0xFFFD);
      i += j;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  const auto cp = static_cast<std::uint32_t>(c);
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

}  // namespace qm::native
