#pragma once
// Strict standard Base64 (RFC 4648, "+" and "/"): canonical "=" padding required, no
// blanks or line breaks, unused bits of the last symbol must be zero. Its fault texts
// reach the workspace in job-error messages, so they are fixed:
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet
//   "Invalid input length: {n}"                  a length that no encoding has
//   "Invalid last symbol {byte}, offset {offset}."   non-zero unused bits
//   "Invalid padding"                            missing, misplaced or surplus "="

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::base64 {

// Appends the decoded bytes of `text` to `out`; on a fault `out` is left as it was.
Result<void, std::string> decode_append(std::string_view text, std::vector<std::uint8_t>& out);
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace qm::base64
