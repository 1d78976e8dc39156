#include "server/vnc-multiplex/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace qm {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

namespace {
IoErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from_errno(int os_error) {
  IoError e(kind_of_errno(os_error), std::strerror(os_error));
  e.os_error_ = os_error;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return IoError(IoErrorKind::Other, ec.message());
}

std::string IoError::message() const {
  if (os_error_ != 0) return text_ + " (os error " + std::to_string(os_error_) + ")";
  return text_;
}

}  // namespace qm
