#include "client/core/base/text.hpp"

#include "client/core/base/utf8.hpp"

namespace qm {

std::string crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string bounded_text(std::string_view s, std::size_t max_chars, std::size_t max_lines) {
  std::string_view kept = utf8::first_chars(s, max_chars);
  // The line feed that ends line `max_lines` ends what is kept (no other character's
  // encoding holds its byte).
  std::size_t feeds = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == '\n' && ++feeds == max_lines) {
      kept = kept.substr(0, i);
      break;
    }
  }
  if (kept.size() == s.size()) return std::string(s);
  std::string out;
  out.reserve(kept.size() + kEllipsis.size());
  out.append(kept);
  out.append(kEllipsis);
  return out;
}

std::string shown_text(std::string_view s) { return bounded_text(s, kShownTextMaxChars, kShownTextMaxLines); }

std::string logged_text(std::string_view s) {
  if (s.size() <= kLoggedTextMaxBytes) return std::string(s);
  // Back to the lead byte of the character the bound cuts, when it is one: no more than
  // three continuation bytes belong to it (a longer run is broken text, cut anywhere).
  std::size_t cut = kLoggedTextMaxBytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = kLoggedTextMaxBytes;
  std::string out(s.substr(0, cut));
  out += kEllipsis;
  out += " (" + std::to_string(s.size()) + " bytes in all)";
  return out;
}

}  // namespace qm
