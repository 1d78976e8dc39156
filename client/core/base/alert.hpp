#pragma once
// A failure that follows something the user did (a download, a print), to be shown where
// the user is looking for a few seconds as well as where it is kept: its text and when it
// came.

#include <string>

#include "client/core/base/time.hpp"

namespace qm {

struct Alert {
  std::string text;
  Instant at;
};

}  // namespace qm
