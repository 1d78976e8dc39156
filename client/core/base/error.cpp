/*
 * Joins texts in order; leading empty parts get no separator, later ones do.
 */
#include "client/core/base/error.hpp"

namespace qm {

std::string join_chain(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kChainSeparator;
    out += p;
  }
  return out;
}

}  // namespace qm
