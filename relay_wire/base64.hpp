#pragma once
// Strict Base64 (RFC 4648 section 4, standard alphabet). Decoding accepts exactly the
// canonical text: "=" padding required, a length that is a multiple of 4, no white space
// or other characters anywhere, and zero unused bits in the last character. The empty
// text decodes to no bytes. Encoding writes that canonical form.
//
// A fault is described as "invalid byte 0x0a at offset 12", "invalid length 5",
// "invalid padding at offset 6" or "invalid last symbol at offset 3".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::relay::base64 {

// The length the text would decode to, known from its length and padding alone. Only
// meaningful for a text that check() accepts.
std::size_t decoded_length(std::string_view text);

// Checks the whole text without allocating; gives its decoded length or the fault.
Result<std::size_t, std::string> check(std::string_view text);

// Decodes a text into `out`, which must hold decoded_length(text) bytes. Gives the
// decoded length, or the fault (then `out` holds garbage).
Result<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out);

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

std::string encode(std::span<const std::uint8_t> bytes);
void encode_append(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace qm::relay::base64
