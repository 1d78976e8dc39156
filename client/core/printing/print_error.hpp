#pragma once
// The error of local printing's protocol side. Its display text is what the workspace
// reads in a job-error message and what the printer task logs.

#include <cstdint>
#include <string>

namespace qm {

struct PrintError {
  enum class Kind : std::uint8_t { SpoolerNotAvailable, Spooler, Unsupported, Decode, TooLarge, Io };
  Kind kind = Kind::Spooler;
  std::string detail;

  static PrintError spooler(std::string d) { return {Kind::Spooler, std::move(d)}; }
  static PrintError decode(std::string d) { return {Kind::Decode, std::move(d)}; }
  static PrintError too_large(std::string d) { return {Kind::TooLarge, std::move(d)}; }

  // "spooler error: {}", "decode: {}", "print job too large: {}", ...
  std::string text() const;
  friend bool operator==(const PrintError&, const PrintError&) = default;
};

}  // namespace qm
