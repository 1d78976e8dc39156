#pragma once
// The I/O error shared by the frame codec and everything above it. It sits with the
// codec, the lowest layer, so that the codec depends on nothing of the client; the
// client's error header includes it from here.

#include <cstdint>
#include <string>
#include <system_error>

namespace qm {

// What went wrong with an I/O operation, independent of the OS error number.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// An I/O failure: a kind plus the text shown to people. OS errors render as
// "<strerror text> (os error N)"; errors we raise ourselves render their text alone.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static IoError from_errno(int os_error);
  static IoError from_error_code(const std::error_code& ec);

  IoErrorKind kind() const { return kind_; }
  int os_error() const { return os_error_; }
  const std::string& text() const { return text_; }
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_;
  std::string text_;
  int os_error_ = 0;
};

}  // namespace qm
