#include "client/core/files/file_names.hpp"

#include <vector>

namespace qm {

namespace {

// Decodes one scalar at s[i]; returns its length, 0 for an invalid sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-white scalar
  bool seen = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    const bool white = n != 0 && is_white_space(cp);
    if (n == 0) n = 1;
    if (!white) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  if (!seen) return {};
  return std::string(s.substr(begin, end - begin));
}

std::size_t utf8_floor_boundary(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) return s.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      // One replacement per maximal invalid run of continuation bytes.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string safe_download_name(std::string_view offered) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= offered.size()) {
    std::size_t j = i;
    while (j < offered.size() && !is_separator(offered[j])) ++j;
    parts.push_back(offered.substr(i, j - i));
    i = j + 1;
  }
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
  if (last.empty() || last == "..") return "download";
  std::string name;
  name.reserve(last.size());
  for (char c : last) {
    const auto u = static_cast<unsigned char>(c);
    name.push_back(u < 0x20 || u == 0x7f ? '_' : c);
  }
  // Room for " (1023)" within the 255-byte file-name limit; the extension is kept.
  constexpr std::size_t kMax = 200;
  if (name.size() > kMax) {
    auto [stem, ext] = split_stem_ext(name);
    if (ext.size() > 32) {
      name.resize(utf8_floor_boundary(name, kMax));
    } else {
      stem.resize(utf8_floor_boundary(stem, kMax - ext.size()));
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
    char32_t cp = 0;
    std::size_t n = decode_utf8(name, i, cp);
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    const bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                      cp == '.' || cp == '_';
    out.push_back(keep ? static_cast<char>(cp) : '-');
    i += n;
  }
  const std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "folder";
  const std::size_t e = out.find_last_not_of('-');
  out = out.substr(b, e - b + 1);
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
      end = start;
      continue;
    }
    if (comp == "..") return std::nullopt;
    return lossy_utf8(comp);
  }
}

}  // namespace qm
