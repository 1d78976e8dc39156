/*
 * Counts a string as blank when UTF-8 trimming leaves nothing.
 */
#include "client/core/clipboard/text_rules.hpp"

#include "client/core/base/utf8.hpp"

namespace qm::clipboard {

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

}  // namespace qm::clipboard
