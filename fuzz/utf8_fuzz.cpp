// Any bytes as UTF-8: the decoder covers every byte exactly once in both groupings, the
// lossy copy is valid and leaves valid text untouched, the trims and cuts stay inside
// the text on character boundaries (the start of a longer text loses only a character
// cut short), and lower-casing keeps valid text valid, changes no broken byte and is
// stable; the bounds for screens and the log keep what they keep whole and valid, in
// the lines they allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/base/text.hpp"
#include "client/core/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (utf8::Broken grouping : {utf8::Broken::Subpart, utf8::Broken::Sequence}) {
    std::size_t covered = 0;
    for (std::string_view rest = text; !rest.empty();) {
      const utf8::Decoded d = utf8::decode(rest, grouping);
      if (d.size == 0 || d.size > 4 || d.size > rest.size()) std::abort();
      if (d.valid && utf8::encode(d.cp) != rest.substr(0, d.size)) std::abort();
      covered += d.size;
      rest.remove_prefix(d.size);
    }
    if (covered != size) std::abort();
  }
  const std::string lossy = utf8::lossy(text);
  if (!is_valid_utf8(lossy)) std::abort();
  if (is_valid_utf8(text) != (lossy == text)) std::abort();
  if (utf8::count(text) != utf8::decode_all(text).size()) std::abort();
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) std::abort();
  for (std::size_t limit : {std::size_t{0}, size / 2, size}) {
    const std::size_t cut = utf8::boundary_at_or_below(text, limit);
    if (cut > limit || (is_valid_utf8(text) && !is_valid_utf8(text.substr(0, cut)))) std::abort();
    if (utf8::first_chars(text, limit).size() > size) std::abort();
    // Cut anywhere, valid text loses its last character at most, and keeps it when whole.
    const std::string_view head = text.substr(0, limit);
    const std::size_t whole = utf8::whole_chars_size(head);
    if (whole > head.size() || head.size() - whole > 3) std::abort();
    if (is_valid_utf8(text) && (!is_valid_utf8(head.substr(0, whole)) || (cut == limit && whole != head.size()))) std::abort();
  }
  for (std::size_t max_chars : {std::size_t{0}, std::size_t{3}, size / 3}) {
    const std::string bounded = bounded_text(text, max_chars);
    if (utf8::count(text) <= max_chars ? bounded != text : !bounded.ends_with(kEllipsis)) std::abort();
    if (is_valid_utf8(text) && !is_valid_utf8(bounded)) std::abort();
  }
  const std::string shown = shown_text(text);
  const auto lines = [](std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1; };
  if (lines(shown) > kShownTextMaxLines || utf8::count(shown) > kShownTextMaxChars + 1) std::abort();
  if (shown != text && (!shown.ends_with(kEllipsis) || !text.starts_with(shown.substr(0, shown.size() - kEllipsis.size())))) {
    std::abort();
  }
  const std::string logged = logged_text(text);
  if (size <= kLoggedTextMaxBytes ? logged != text : logged.size() > kLoggedTextMaxBytes + 40) std::abort();
  if (is_valid_utf8(text) && !is_valid_utf8(logged)) std::abort();
  const std::string lower = utf8::to_lower(text);
  if (is_valid_utf8(text) != is_valid_utf8(lower)) std::abort();
  if (utf8::to_lower(lower) != lower) std::abort();
  if (utf8::count(lower) < utf8::count(text)) std::abort();
  return 0;
}
