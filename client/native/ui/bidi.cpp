#include "client/native/ui/bidi.hpp"

#include <fribidi.h>

#include <algorithm>
#include <climits>

#include "client/core/base/utf8.hpp"

namespace qm::native::ui {

namespace {

// The directional marks, embeddings, overrides and isolates: they steer the order and
// draw nothing.
bool is_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool steers_order(char32_t c) {
  if (is_control(c)) return true;
  const FriBidiCharType t = fribidi_get_bidi_type(c);
  return FRIBIDI_IS_RTL(t) && FRIBIDI_IS_STRONG(t);
}

// A paragraph's characters and the byte at which each begins (one more: its end).
struct Decoded {
  std::vector<FriBidiChar> chars;
  std::vector<std::size_t> at;
};

Decoded decode(std::string_view text) {
  Decoded d;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded c = utf8::decode(text.substr(i));
    d.chars.push_back(c.cp);
    d.at.push_back(i);
    i += c.size;
  }
  d.at.push_back(text.size());
  return d;
}

std::size_t char_index(const Decoded& d, std::size_t byte) {
  return static_cast<std::size_t>(std::lower_bound(d.at.begin(), d.at.end(), byte) - d.at.begin());
}

}  // namespace

bool needs_reordering(std::string_view text) {
  // Nothing below U+0590 steers the order, and every lead byte of it is below 0xD6.
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xD6; })) {
    return false;
  }
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Decoded c = utf8::decode(text.substr(i));
    if (c.valid && steers_order(c.cp)) return true;
    i += c.size;
  }
  return false;
}

std::vector<std::string> visual_lines(std::string_view paragraph, std::span<const std::string_view> lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  const Decoded d = decode(paragraph);
  const std::size_t n = d.chars.size();
  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n);
  FriBidiParType base = FRIBIDI_PAR_ON;  // the first strong letter's
  bool ordered = n > 0 && n < static_cast<std::size_t>(INT_MAX);
  const auto len = static_cast<FriBidiStrIndex>(n);
  if (ordered) {
    fribidi_get_bidi_types(d.chars.data(), len, types.data());
    fribidi_get_bracket_types(d.chars.data(), len, types.data(), brackets.data());
    ordered = fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &base, levels.data()) != 0;
  }
  std::vector<FriBidiChar> shown = d.chars;
  if (ordered) fribidi_shape_mirroring(levels.data(), len, shown.data());

  const char* const begin = paragraph.data();
  for (std::string_view line : lines) {
    const bool inside = line.data() >= begin && line.data() + line.size() <= begin + paragraph.size();
    if (!ordered || !inside) {
      out.emplace_back(line);
      continue;
    }
    const std::size_t first = char_index(d, static_cast<std::size_t>(line.data() - begin));
    const std::size_t last = char_index(d, static_cast<std::size_t>(line.data() - begin) + line.size());
    if (last > first &&
        fribidi_reorder_line(FRIBIDI_FLAG_REORDER_NSM, types.data(), static_cast<FriBidiStrIndex>(last - first),
                             static_cast<FriBidiStrIndex>(first), base, levels.data(), shown.data(), nullptr) == 0) {
      out.emplace_back(line);
      continue;
    }
    std::string& s = out.emplace_back();
    s.reserve(line.size());
    for (std::size_t i = first; i < last; ++i) {
      if (!is_control(shown[i])) append_utf8(s, shown[i]);
    }
  }
  return out;
}

std::string visual_order(std::string_view text) {
  if (!needs_reordering(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view paragraph = text.substr(start, end - start);
    const std::string_view whole[] = {paragraph};
    out += needs_reordering(paragraph) ? visual_lines(paragraph, whole).front() : std::string(paragraph);
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace qm::native::ui
