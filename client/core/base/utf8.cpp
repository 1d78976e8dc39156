/*
 * Walks, checks, repairs, trims and cuts UTF-8 text. Nearly everything rests on decode, which
 * reads one character or one broken sequence and says how many bytes it covered. Callers drop that
 * many bytes and go on, and because the size is at least 1 their loops always end. The functions
 * that look for a boundary from the back step over continuation bytes instead, and append_utf8
 * does the encoding for both encode and lossy.
 */
#include "client/core/base/utf8.hpp"

namespace qm {
namespace utf8 {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length a lead byte announces by its bit pattern; 0 for a byte that leads nothing.
std::size_t announced_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

Decoded decode(std::string_view s, Broken broken) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  if (c < 0x80) return Decoded{c, 1, true};

  // The range the second byte must fall in rules out overlong forms, surrogates and
  // values past U+10FFFF before they are assembled.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // A byte that can't lead a character still counts as one, so the caller moves forward.
  std::size_t good = len == 0 ? 1 : 0;  // bytes of the longest valid-so-far prefix
  if (len != 0) {
    // The mask keeps the lead byte's payload, and each continuation byte adds six bits. For E2 82
    // AC, v goes 0x2, 0x82, 0x20AC.
    char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    std::size_t i = 1;
    for (; i < len && i < s.size(); ++i) {
      const unsigned char b = p[i];
      if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
      v = (v << 6) | (b & 0x3F);
    }
    if (i == len) return Decoded{v, len, true};
    // In E0 80 80 the second byte is below 0xA0, so the loop stops at 1. Only E0 is covered here,
    // and each 80 is then decoded as broken by itself.
    good = i;
  }
  if (broken == Broken::Byte) return Decoded{kReplacement, 1, false};
  if (broken == Broken::Sequence) {
    // This goes by the bit pattern, not the valid ranges above: F5 80 announces four bytes and
    // covers the two present, while FF announces none and covers itself.
    const std::size_t want = announced_length(c);
    std::size_t i = 1;
    while (i < want && i < s.size() && is_continuation(p[i])) ++i;
    return Decoded{kReplacement, i, false};
  }
  return Decoded{kReplacement, good, false};
}

std::u32string decode_all(std::string_view s, Broken broken) {
  std::u32string out;
  // The byte count is an upper bound, as each decoded item covers at least one byte.
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decode(s, broken);
    out.push_back(d.cp);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string encode(char32_t cp) {
  std::string out;
  append_utf8(out, static_cast<std::uint32_t>(cp));
  return out;
}

std::string lossy(std::string_view s, Broken broken) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decode(s, broken);
    if (d.valid) {
      out.append(s.substr(0, d.size));
    } else {
      append_utf8(out, kReplacement);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!d.valid || !is_white_space(d.cp)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    const Decoded d = decode(s.substr(start));
    // The size check catches stray continuation bytes. In a space followed by 80, start backs up
    // to the space, which decodes as one byte of two, so the trim stops.
    if (!d.valid || start + d.size != s.size() || !is_white_space(d.cp)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::size_t count(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(decode(s).size);
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) i += decode(s.substr(i)).size;
  return s.substr(0, i);
}

std::size_t boundary_at_or_below(std::string_view s, std::size_t limit) {
  // Past this test limit is below s.size(), so s[cut] is in range.
  if (s.size() <= limit) return s.size();
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
  return cut;
}

std::size_t whole_chars_size(std::string_view s) {
  if (s.empty()) return 0;
  // The last character starts at most three continuation bytes before the end.
  std::size_t lead = s.size() - 1;
  while (lead > 0 && s.size() - lead < 4 && is_continuation(static_cast<unsigned char>(s[lead]))) --lead;
  const auto c = static_cast<unsigned char>(s[lead]);
  // C0, C1 and F5 upwards can begin no character, so they count as 1 and are never taken for a
  // cut-short one.
  const std::size_t announced = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  // Cut short, it decodes as one broken sequence that runs to the end.
  const Decoded d = decode(s.substr(lead));
  // "a\xE2\x82" gives 1, as two of three announced bytes run to the end. In "a\xE0\x80" the broken
  // part covers only E0, so all 3 bytes stay.
  return !d.valid && lead + d.size == s.size() && d.size < announced ? lead : s.size();
}

}  // namespace utf8

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace qm
