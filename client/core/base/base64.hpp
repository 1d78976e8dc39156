#pragma once
// Strict standard Base64 (RFC 4648 section 4, "+" and "/"), the one codec of the client.
// Decoding accepts exactly the canonical text: "=" padding present and exactly as long as
// the data calls for, nothing but the alphabet before it (no blanks, no line breaks, no
// URL-safe symbols), and zero unused bits in the last symbol. The empty text decodes to
// no bytes. Encoding writes that canonical form, without line breaks.
//
// A refused text gives an Error that says what is wrong and where; each subsystem words
// it in its own texts. The first fault in this order is reported:
//   1. Symbol      the first byte that does not belong where it stands: outside the
//                  alphabet before the first "=", or anything but "=" after it;
//   2. Length      the data before the padding leaves one symbol over (4n+1 symbols);
//   3. Padding     the number of "=" is not what the data length calls for;
//   4. LastSymbol  the last symbol of the data has non-zero unused bits.
//
// Decoding runs over whole groups of symbols with no branch per symbol (AVX-512 VBMI or
// AVX2 where the processor has it, lookup tables elsewhere); a refused text is then
// diagnosed on a slower path, which costs nothing on the accepted ones.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::base64 {

enum class Fault : std::uint8_t { Symbol, Length, Padding, LastSymbol };

struct Error {
  Fault fault = Fault::Symbol;
  // Symbol and LastSymbol: the offset of that byte and its value. Length and Padding:
  // offset is padding_at, byte is 0.
  std::size_t offset = 0;
  std::uint8_t byte = 0;
  // Where the data ends: the offset of the first "=", or the text's length without one.
  std::size_t padding_at = 0;
  friend bool operator==(const Error&, const Error&) = default;
};

// The number of characters that `n` bytes encode to.
constexpr std::size_t encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }

// The length the text decodes to when it is valid, from its length and padding alone
// (no allocation, no scan): three bytes for every four characters, less the padding.
std::size_t decoded_length(std::string_view text);

// Checks the whole text without writing anything; gives its decoded length.
Result<std::size_t, Error> check(std::string_view text);

// Decodes into `out`, which holds at least decoded_length(text) bytes. Gives the decoded
// length; on a fault `out` holds garbage.
Result<std::size_t, Error> decode_into(std::string_view text, std::uint8_t* out);

// Decodes whole groups of four alphabet symbols from the start of `in` (at most `groups`
// of them) into `out`, which holds 3 * groups bytes, and stops at the first group that
// holds any other byte ("=" included). Gives the number of groups decoded. For a caller
// that scans a longer text and decodes it on the way; the text's end (its padding and
// the checks of its last group) is for decode_into to settle.
std::size_t decode_groups(const char* in, std::size_t groups, std::uint8_t* out);

// Appends the decoded bytes; on a fault `out` is left as it was.
Result<void, Error> decode_append(std::string_view text, std::vector<std::uint8_t>& out);

Result<std::vector<std::uint8_t>, Error> decode(std::string_view text);

void encode_append(std::span<const std::uint8_t> bytes, std::string& out);
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace qm::base64
