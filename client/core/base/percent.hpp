#pragma once
// Percent-encoded text (URI paths, query values, file:// lists) back to its bytes.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" (hex digits of either case) becomes its byte; with `plus_is_space` (form
// encoded query values) every '+' becomes a space. Empty when a '%' is not followed by
// two hex digits: a guess at what was meant could change the value. "%00" decodes to a
// NUL byte; a caller that cannot hold one checks for it.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);

}  // namespace qm
