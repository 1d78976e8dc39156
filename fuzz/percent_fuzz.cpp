// Any bytes as percent-encoded text: decoding either way succeeds or fails alike, agrees
// with decoding the same bytes written wholly as escapes, and a file:// list yields only
// absolute paths without NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/base/percent.hpp"
#include "client/core/clipboard/file_stage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = qm::percent_decode(text);
  const auto form = qm::percent_decode(text, true);
  if (plain.has_value() != form.has_value()) std::abort();
  if (plain) {
    if (plain->size() > size || form->size() != plain->size()) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (unsigned char c : *plain) {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
    if (qm::percent_decode(escaped) != plain) std::abort();
  }
  for (const std::string& path : qm::clipboard::parse_uri_list(text)) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
