// Any bytes as a text on its way into the GUI toolkit and back, with the table full from
// the first input on: what goes in holds no character past U+FFFF; where a frame has
// passed since the table was last used, the text comes back byte for byte through the
// table alone; and always, a field holding the text's first part keeps it whole when the
// rest is pasted into it (as U+FFFD where no stand-in is left) and the field edited at
// any place (broken bytes that met across the edit become U+FFFD). Reading back bytes that never went in never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/base/stand_ins.hpp"
#include "client/core/base/utf8.hpp"

namespace {

using namespace qm;

void fits_toolkit(std::string_view in) {
  for (std::string_view rest = in; !rest.empty();) {
    const utf8::Decoded d = utf8::decode(rest);
    if (d.valid && d.cp > 0xFFFF) std::abort();
    rest.remove_prefix(d.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool filled = [] {
    for (char32_t c = 0x20000; stand_ins::given() < stand_ins::kRoom; ++c) stand_ins::stand_in_for(c, stand_ins::Use::Held);
    return true;
  }();
  (void)filled;
  if (size < 2) return 0;
  // The first byte: frames passed before this input (none: nothing is free), and where the
  // text splits; the second: where the paste goes in.
  const unsigned frames = data[0] & 3u;
  for (unsigned i = 0; i < frames; ++i) stand_ins::frame_begins();
  const std::string_view whole(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string in = stand_ins::to_toolkit(whole);
  fits_toolkit(in);
  if (frames >= 2 && utf8::count(whole) <= stand_ins::kRoom && stand_ins::from_toolkit(in) != whole) std::abort();
  if (stand_ins::none_needed(whole) && in != whole) std::abort();
  (void)stand_ins::from_toolkit(whole);

  // A field holding the text's first part, into which the rest is pasted at a character
  // boundary of its toolkit form; then its last character deleted.
  const std::size_t split = utf8::boundary_at_or_below(whole, whole.size() * (data[0] >> 2) / 63);
  const std::string_view text = whole.substr(0, split), paste = whole.substr(split);
  const stand_ins::Projection field(text);
  const std::string paste_in = stand_ins::pasted(paste);
  fits_toolkit(field.toolkit());
  fits_toolkit(paste_in);
  const std::size_t chars = utf8::count(field.toolkit());
  const std::size_t at = chars == 0 ? 0 : data[1] % (chars + 1);
  const std::size_t at_toolkit = utf8::first_chars(field.toolkit(), at).size();
  const std::size_t at_text = utf8::first_chars(text, at).size();
  // As the toolkit gives its text back: valid UTF-8, a broken sequence as U+FFFD.
  const std::string edited = utf8::lossy(field.toolkit().substr(0, at_toolkit)) + utf8::lossy(paste_in) +
                             utf8::lossy(field.toolkit().substr(at_toolkit));
  const stand_ins::Projection after = field.edited(edited, {at, chars - at});
  // Byte for byte, unless broken bytes of the two met and read as another character.
  std::string expected_text = std::string(text.substr(0, at_text)).append(paste).append(text.substr(at_text));
  if (utf8::count(expected_text) != utf8::count(edited)) {
    expected_text = utf8::lossy(text.substr(0, at_text)) + utf8::lossy(paste) + utf8::lossy(text.substr(at_text));
  }
  if (after.text() != expected_text) std::abort();
  const std::size_t now = utf8::count(after.toolkit());
  if (now == 0) return 0;
  const std::string shorter(utf8::first_chars(after.toolkit(), now - 1));
  const std::string expected(utf8::first_chars(after.text(), now - 1));
  if (after.edited(shorter, {now - 1, 0}).text() != expected) std::abort();
  return 0;
}
