/*
 * Undoes percent-encoding in one pass; the result is raw bytes, possibly NUL or invalid UTF-8, and
 * one malformed escape rejects the whole input.
 */
#include "client/core/base/percent.hpp"

namespace qm {

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: "%4" fails (2 >= 2), "%41" goes on.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace qm
