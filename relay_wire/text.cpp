#include "relay_wire/text.hpp"

#include <cstdint>

namespace qm::relay {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character at s[i]; returns its length, or 0 for a byte that does not start
// a valid sequence (such a byte is content, never white space).
std::size_t next_char(std::string_view s, std::size_t i, std::uint32_t& c) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  std::uint8_t b0 = b(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3F);
  }
  return n;
}

}  // namespace

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t c = 0;
    std::size_t n = next_char(s, i, c);
    if (n == 0 || !is_white_space(c)) return false;
    i += n;
  }
  return true;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<std::uint8_t>(ch) & 0xC0) != 0x80;
  return n;
}

}  // namespace qm::relay
