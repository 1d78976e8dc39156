#pragma once
// The blank rule of the clipboard message checks and the file offer. Trimming, white
// space and cutting at character boundaries are client/core/base/utf8's.

#include <string_view>

namespace qm::clipboard {

// Empty, or only white space (Unicode's White_Space property). Bytes that are not valid
// UTF-8 count as non-space.
bool is_blank(std::string_view s);

}  // namespace qm::clipboard
