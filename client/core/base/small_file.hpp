#pragma once
// Reading a small file that someone else may have put in our way: only a regular file,
// never a FIFO that would hang the read, and never more than the caller's bound, however
// large the file claims to be or grows while it is read.

#include <cstdint>
#include <string>

#include "client/core/base/error.hpp"
#include "client/core/base/result.hpp"

namespace qm {

struct SmallFileLimits {
  std::uint64_t max_bytes = 0;
  bool refuse_links = false;  // a symbolic link is refused rather than followed
};

struct SmallFileError {
  enum class Kind : std::uint8_t { Io, Link, NotRegular, TooLarge };
  Kind kind = Kind::Io;
  IoError io{IoErrorKind::Other, ""};  // the OS error when kind is Io
};

Result<std::string, SmallFileError> read_small_file(const std::string& path, SmallFileLimits limits);

}  // namespace qm
