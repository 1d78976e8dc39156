/*
 * Turns names that come from a peer or from the local disk into names fit to save under, to number
 * or to send. safe_download_name reduces an offered path to one component and uses split_stem_ext
 * to shorten it without losing a short extension; numbered_name joins such a pair again around a
 * number. local_file_name picks the last component of a path and passes it through lossy_utf8. The
 * functions share no state, so they can be called in any order.
 */
#include "client/core/files/file_names.hpp"

#include <vector>

#include "client/core/base/utf8.hpp"

namespace qm {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::decode(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.size));
      i += d.size;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // The broken byte is stepped over first, so the loop moves on even when no continuation byte
    // follows it.
    ++i;
    // One replacement per maximal invalid run of continuation bytes.
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string safe_download_name(std::string_view offered) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is inclusive, so an empty name or a trailing separator still yields a last, empty
  // part: "a/" gives "a" and "".
  while (i <= offered.size()) {
    std::size_t j = i;
    while (j < offered.size() && !is_separator(offered[j])) ++j;
    parts.push_back(offered.substr(i, j - i));
    i = j + 1;
  }
  // Index of the first part that may be the name. "\\server\share\a.txt" splits into "", "",
  // "server", "share" and "a.txt", so there it is 4.
  std::size_t first = 0;
  // A share prefix: "\\server\share\..." or "//server/share/...".
  if (offered.size() >= 2 && is_separator(offered[0]) && is_separator(offered[1])) first = 4;
  // A drive: "C:" as the first component.
  if (first == 0 && !parts.empty() && parts[0].size() == 2 && parts[0][1] == ':' &&
      ((parts[0][0] >= 'A' && parts[0][0] <= 'Z') || (parts[0][0] >= 'a' && parts[0][0] <= 'z'))) {
    first = 1;
  }
  std::string_view last;
  for (std::size_t k = first; k < parts.size(); ++k) {
    if (parts[k].empty() || parts[k] == ".") continue;
    last = parts[k];
  }
  // The loop keeps "..", so "a/.." ends here as "download" and does not fall back to "a".
  if (last.empty() || last == "..") return "download";
  std::string name;
  name.reserve(last.size());
  for (char c : last) {
    const auto u = static_cast<unsigned char>(c);
    name.push_back(u < 0x20 || u == 0x7f ? '_' : c);
  }
  // Room for " (1023)" within the 255-byte file-name limit; the extension is kept.
  constexpr std::size_t kMax = 200;
  // 300 times "x" plus ".txt" keeps 196 bytes of stem and the 4 of the extension. An extension
  // over 32 bytes, dot included, is not kept apart: the whole name is cut.
  if (name.size() > kMax) {
    auto [stem, ext] = split_stem_ext(name);
    if (ext.size() > 32) {
      name.resize(utf8::boundary_at_or_below(name, kMax));
    } else {
      stem.resize(utf8::boundary_at_or_below(stem, kMax - ext.size()));
      name = stem + ext;
    }
  }
  return name;
}

std::pair<std::string, std::string> split_stem_ext(std::string_view base) {
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(base), std::string()};
  return {std::string(base.substr(0, dot)), std::string(base.substr(dot))};
}

std::string numbered_name(std::string_view stem, std::string_view ext, unsigned i) {
  std::string out(stem);
  out += " (" + std::to_string(i) + ")";
  out += ext;
  return out;
}

std::string clean_folder_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    // A broken byte is replaced on its own, one "-" for each.
    const utf8::Decoded d = utf8::decode(name.substr(i));
    const char32_t cp = d.cp;
    const std::size_t n = d.valid ? d.size : 1;
    const bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                      cp == '.' || cp == '_';
    out.push_back(keep ? static_cast<char>(cp) : '-');
    i += n;
  }
  const std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "folder";
  const std::size_t e = out.find_last_not_of('-');
  out = out.substr(b, e - b + 1);
  // Only ASCII is left here, so a cut at 80 bytes cannot split a character.
  if (out.size() > 80) out.resize(80);
  return out;
}

std::optional<std::string> local_file_name(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::size_t end = s.size();
  for (;;) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    std::size_t start = s.rfind('/', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string_view comp(s.data() + start, end - start);
    if (comp == ".") {
      // The slash before the "." is stripped on the next round, so "/tmp/dir/." gives "dir".
      end = start;
      continue;
    }
    if (comp == "..") return std::nullopt;
    return lossy_utf8(comp);
  }
}

}  // namespace qm
