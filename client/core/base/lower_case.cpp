// Unicode's lower-case mapping, from a table generated out of the Unicode database.

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "client/core/base/utf8.hpp"

namespace qm::utf8 {

namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

constexpr LowerRun kRuns[] = {
#include "client/core/base/lower_case_table.inc"
};

}  // namespace

char32_t to_lower(char32_t cp) {
  const auto* after = std::upper_bound(std::begin(kRuns), std::end(kRuns), cp,
                                       [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (after == std::begin(kRuns)) return cp;
  const LowerRun& r = *std::prev(after);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!d.valid) {
      out.append(s.substr(0, d.size));
    } else if (d.cp == 0x130) {
      out += "i\u0307";  // capital I with dot above: the only character whose lower case is two
    } else {
      append_utf8(out, to_lower(d.cp));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace qm::utf8
