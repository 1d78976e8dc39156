#pragma once
// Environment lookups. A variable whose value is not valid UTF-8 counts as unset,
// so a garbled value never turns into a path or a switch by accident.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/base/utf8.hpp"

namespace qm {

// The value of `name`, or nothing when unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// A kill switch is on when its value, trimmed of Unicode white space and ASCII
// lower-cased, reads "1", "on", "yes" or "true". Unset or non-UTF-8 values are off.
bool kill_switch_value_on(std::string_view value);
bool kill_switch_on(const char* name);

std::string_view trim_ascii_whitespace(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace qm
