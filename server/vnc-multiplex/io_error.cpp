/*
 * Turns OS error numbers and std::error_code values into IoError and renders them as text, keeping
 * the OS number whenever there is one.
 */
#include "server/vnc-multiplex/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace qm {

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
  // Several numbers can share a kind, as EACCES and EPERM do, so the number is kept beside it.
  e.os_error_ = os_error;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Values of these two categories are read as errno numbers. Any other category numbers its
  // errors in its own way, so only its message is kept, with kind Other.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return IoError(IoErrorKind::Other, ec.message());
}

std::string IoError::message() const {
  // Zero stands for no OS number. On Linux, ECONNRESET renders as "Connection reset by peer (os
  // error 104)".
  if (os_error_ != 0) return text_ + " (os error " + std::to_string(os_error_) + ")";
  return text_;
}

}  // namespace qm
