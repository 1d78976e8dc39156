/*
 * Both rules are delegated to the UTF-8 helpers, which work on characters.
 */
#include "relay_wire/text.hpp"

#include "client/core/base/utf8.hpp"

namespace qm::relay {

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

std::size_t count_chars(std::string_view s) { return utf8::count(s); }

}  // namespace qm::relay
