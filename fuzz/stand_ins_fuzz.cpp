// Any bytes as a text on its way into the GUI toolkit and back: what goes in holds no
// character past U+FFFF, and what comes out is the text byte for byte for as long as the
// table has stand-ins to give (a fuzzing run gives them all out, and from then on new
// characters go in as U+FFFD); reading back bytes that never went in never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/base/stand_ins.hpp"
#include "client/core/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool room = stand_ins::given() + utf8::count(text) <= stand_ins::kLast - stand_ins::kFirst + 1;
  const std::string in = stand_ins::to_toolkit(text);
  for (std::string_view rest = in; !rest.empty();) {
    const utf8::Decoded d = utf8::decode(rest);
    if (d.valid && d.cp > 0xFFFF) std::abort();
    rest.remove_prefix(d.size);
  }
  if (room && stand_ins::from_toolkit(in) != text) std::abort();
  if (stand_ins::none_needed(text) && in != text) std::abort();
  (void)stand_ins::from_toolkit(text);
  return 0;
}
