#pragma once
// The JSON module's error: a message and, for faults found while scanning the text, the
// line and column where the scanner stopped. text() renders "message at line L column C".
//
// Lines count from 1. Columns count bytes from the start of the line: the column of a
// byte is 1 for the first byte after a line feed. A fault found at the very start of the
// input (an empty text) is at column 0.
//
// The builders below make the texts every reader in the client uses ("invalid type:
// boolean `true`, expected a string"), so peers see one consistent wording.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::json {

class Value;

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // The fault alone, without its position.
  const std::string& message() const { return message_; }
  std::optional<Position> position() const { return position_; }
  // The full text shown to people and written to logs.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

// What a value is, as error texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);

// While one of these lives on a thread, describe() names a string by its length
// ("string of 6 bytes") instead of quoting it. Readers of message sets that carry
// user content (clipboard text, shell input, file names) hold one, so their fault
// texts can be logged.
class UnquotedStrings {
 public:
  UnquotedStrings();
  ~UnquotedStrings();
  UnquotedStrings(const UnquotedStrings&) = delete;
  UnquotedStrings& operator=(const UnquotedStrings&) = delete;

 private:
  bool previous_;
};

// The standard fault texts. `expected` says what the reader wanted ("a boolean",
// "struct Abilities", "u8").
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_type(std::string_view found_description, std::string_view expected);
std::string invalid_value(std::string_view found_description, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "{n} elements in sequence" ("1 element in sequence"): the expectation of a surplus.
std::string elements_in_sequence(std::size_t n);

}  // namespace qm::json
