#pragma once
// The JSON scanner: strict RFC 8259 text to a value tree.
//
// - Whitespace is space, tab, line feed and carriage return only.
// - Arrays and objects nest at most 127 levels, the top level included; the 128th level
//   fails with "recursion limit exceeded".
// - Strings must be valid UTF-8; escapes are checked (surrogate pairs must pair up).
// - Integers keep their exact value when they fit 64 bits (u64, or i64 when negative);
//   larger ones and numbers with a fraction or exponent become doubles. "-0" is a double.
// - Only whitespace may follow the value ("trailing characters").
// Every syntax fault carries the line and column where the scanner stopped.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "client/core/json/json_error.hpp"
#include "client/core/json/json_value.hpp"
#include "client/core/base/result.hpp"

namespace qm::json {

// Bounds a caller can put on what a peer may make us build. A string longer than
// max_string_bytes (after unescaping) fails with "string longer than {} bytes", an array
// with more than max_array_items items with "array longer than {} items".
//
// pack_byte_arrays: an array whose items are all integers from 0 to 255 is held packed,
// one byte per item instead of one 16-byte node (see Value::byte_array), for messages
// that carry bytes as arrays of numbers. Faults, their texts and positions are the same
// either way.
struct ParseOptions {
  std::size_t max_string_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_array_items = std::numeric_limits<std::size_t>::max();
  bool pack_byte_arrays = false;
  // base64_key: the string of every object member of that name is also decoded as strict
  // Base64 while it is scanned (one pass over its bytes instead of a scan, then a
  // decode), when it is canonical Base64 that decodes to at most base64_max_bytes; the
  // bytes wait for the reader in detail::take_decoded_base64. Any other string of that
  // name is left to the reader. The document reads the same either way.
  std::string_view base64_key;
  std::size_t base64_max_bytes = 0;
};

inline constexpr int kMaxDepth = 127;

// Parses one JSON text. The Document borrows `text` (see json_value.hpp).
Result<Document, Error> parse(std::string_view text, const ParseOptions& options = {});

namespace detail {

// How the top level of an internally tagged union is read straight from its text.
struct TagTable {
  std::string_view key;                     // the tag member: "type", "op", "kind", ...
  std::span<const std::string_view> names;  // tag values, in variant order
  bool accept_index = false;                // a non-negative integer selects by position
  std::string_view union_name;              // "ControlMsg"
};

// Looks a tag value up in `tags`: sets `index`, or returns false with the fault.
bool match_tag(const Value& tag, const TagTable& tags, std::size_t& index, std::string& fault);

// "internally tagged enum {union_name}"
std::string tagged_expectation(std::string_view union_name);

struct TaggedDocument {
  // An object without its tag member, or an array without its first (tag) element.
  Document rest;
  std::size_t variant = 0;
};

// Stage one of reading a tagged union from text: scans the whole text, finds the tag as
// soon as it is met (its faults are positioned like syntax faults) and sets the other
// members aside in document order. Trailing characters are checked here too.
Result<TaggedDocument, Error> parse_tagged(std::string_view text, const TagTable& tags,
                                           const ParseOptions& options = {});

// The bytes decoded during the last parse on this thread for the member string `text`
// (the view a Value of it holds), moved into `out`; false when there are none.
bool take_decoded_base64(std::string_view text, std::vector<std::uint8_t>& out);
// Drops what the parses on this thread decoded and no reader took.
void clear_decoded_base64();

// Finds the first byte of `s` that is '"', '\\', a control character or non-ASCII.
// Returns s.size() when there is none. Shared with the writer's escaping.
std::size_t find_special(std::string_view s, std::size_t from);

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

}  // namespace detail

}  // namespace qm::json
