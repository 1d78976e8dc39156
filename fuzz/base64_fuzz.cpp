// The strict Base64 codec: checking and decoding agree on every text, an accepted text is
// the canonical encoding of its bytes, a refused one reports a fault inside the text and
// leaves an appended-to buffer as it was, and the wide and table paths agree (the input
// is also tried behind a long valid prefix, which sends it through the wide path).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/base64.hpp"

namespace {

void one(std::string_view text) {
  using namespace qm;
  auto decoded = base64::decode(text);
  auto checked = base64::check(text);
  if (decoded.ok() != checked.ok()) std::abort();
  if (decoded) {
    if (base64::encode(*decoded) != text || *checked != decoded->size()) std::abort();
    if (base64::decoded_length(text) != decoded->size()) std::abort();
    return;
  }
  const base64::Error& e = decoded.error();
  if (!(e == checked.error())) std::abort();
  if (e.padding_at > text.size() || e.offset > text.size()) std::abort();
  if ((e.fault == base64::Fault::Symbol || e.fault == base64::Fault::LastSymbol) &&
      (e.offset >= text.size() || static_cast<std::uint8_t>(text[e.offset]) != e.byte)) {
    std::abort();
  }
  std::vector<std::uint8_t> kept = {7};
  if (base64::decode_append(text, kept) || kept != std::vector<std::uint8_t>{7}) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  one(text);
  std::string longer(96, 'A');
  longer += text;
  one(longer);
  return 0;
}
