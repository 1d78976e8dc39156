#pragma once
// Small text transformations shared by the clipboard, paste and log paths.

#include <string>
#include <string_view>

namespace qm {

// Every CR LF pair becomes LF; a CR on its own stays.
std::string crlf_to_lf(std::string_view s);

}  // namespace qm
