#pragma once
// Error values shared by every area. Each area's error type renders its own fixed
// lower-case text with the detail after ": ", and wraps inner errors so that texts
// compose from the inside out ("multiplex: frame: payload too large: ...").

#include <string>
#include <string_view>
#include <vector>

#include "server/vnc-multiplex/io_error.hpp"

namespace qm {

// Joins an error and its causes for people: "outer — inner — innermost".
inline constexpr std::string_view kChainSeparator = " \u2014 ";
std::string join_chain(const std::vector<std::string>& parts);

}  // namespace qm
