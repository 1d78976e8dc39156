#include "client/core/clipboard/text_rules.hpp"

#include <cstddef>

namespace qm::clipboard {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the white-space character at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  std::uint32_t cp = 0;
  const std::size_t n = decode(s, i, cp);
  return n != 0 && is_unicode_white_space(cp) ? n : 0;
}

}  // namespace

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Walk forward to find where the trailing run of white space starts.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode(s, i, cp);
    i += len == 0 ? 1 : len;
    end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t utf8_floor(std::string_view s, std::size_t cap) {
  if (s.size() <= cap) return s.size();
  std::size_t cut = cap;
  // Step back over continuation bytes to the start of the character that straddles.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace qm::clipboard
