/*
 * Checks a list of files offered through the clipboard and translates between local paths and
 * text/uri-list. Staging is all or nothing: the first candidate that breaks a rule ends the call
 * with its error, and entries built so far are dropped. The URI reader is lenient instead,
 * skipping a line it can't use and going on with the next.
 */
#include "client/core/clipboard/file_stage.hpp"

#include <set>

#include "client/core/base/percent.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::clipboard {

std::string_view stage_error_text(ClipboardStageError e) {
  switch (e) {
    case ClipboardStageError::Empty: return "clipboard file list is empty";
    case ClipboardStageError::TooManyEntries: return "clipboard file list has too many entries for stage D1";
    case ClipboardStageError::NotRegularFile: return "clipboard file entry is not a regular file";
    case ClipboardStageError::Symlink: return "clipboard file entry is a symlink";
    case ClipboardStageError::Unreadable: return "clipboard file entry is missing or unreadable";
    case ClipboardStageError::FileTooLarge: return "clipboard file entry exceeds the per-file cap";
    case ClipboardStageError::TotalTooLarge: return "clipboard file list exceeds the aggregate cap";
    case ClipboardStageError::UnsafeName: return "clipboard file entry has an unsafe name";
    case ClipboardStageError::DuplicateName: return "clipboard file list has duplicate destination names";
  }
  // Reached for a value outside the enumeration, such as one cast from a number; the switch has no
  // default, so compilers can warn about an unhandled enumerator.
  return "clipboard file list refused";
}

bool is_safe_file_name(std::string_view name) {
  // The rules apply to the trimmed name, so a name of blanks counts as empty. The limit of 255 is
  // in bytes, not characters.
  const std::string_view t = utf8::trim(name);
  if (t.empty() || t.size() > 255) return false;
  if (t == "." || t == "..") return false;
  // Two dots are refused anywhere, so "report..final.txt" fails as well as "../a".
  if (t.find_first_of("/\\") != std::string_view::npos || t.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and they would fail
    // the control character test below.
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < t.size()) {
      const auto d = static_cast<unsigned char>(t[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

Result<std::vector<ClipboardFileEntry>, ClipboardStageError> stage_clipboard_files(
    const std::vector<ClipboardFileCandidate>& candidates, std::uint64_t per_file_cap, std::uint64_t aggregate_cap) {
  if (candidates.empty()) return Err{ClipboardStageError::Empty};
  if (candidates.size() > kMaxOfferedFiles) return Err{ClipboardStageError::TooManyEntries};
  std::vector<ClipboardFileEntry> entries;
  std::set<std::string, std::less<>> seen;
  std::uint64_t total = 0;
  for (const auto& c : candidates) {
    if (!c.readable) return Err{ClipboardStageError::Unreadable};
    if (c.is_symlink) return Err{ClipboardStageError::Symlink};
    if (c.is_dir || !c.is_file) return Err{ClipboardStageError::NotRegularFile};
    if (!is_safe_file_name(c.name)) return Err{ClipboardStageError::UnsafeName};
    if (c.size > per_file_cap) return Err{ClipboardStageError::FileTooLarge};
    // The sum saturates instead of wrapping: with total at UINT64_MAX - 10, a size of 20 gives
    // UINT64_MAX, not 9, so the cap test below still sees a huge total.
    total = c.size > UINT64_MAX - total ? UINT64_MAX : total + c.size;
    if (total > aggregate_cap) return Err{ClipboardStageError::TotalTooLarge};
    // Names are compared trimmed, so "a.txt" and " a.txt" collide.
    if (!seen.emplace(utf8::trim(c.name)).second) return Err{ClipboardStageError::DuplicateName};
    ClipboardFileEntry e;
    e.name = c.name;
    e.relative_path = c.name;
    e.size = c.size;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The test is <= so that a last line without a newline ends the loop cleanly: nl becomes size()
  // and pos size() + 1. Empty text takes one pass and yields nothing.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kScheme = "file://";
    if (!line.starts_with(kScheme)) continue;
    line.remove_prefix(kScheme.size());
    const std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    std::optional<std::string> path = percent_decode(line.substr(slash));
    // The NUL test has to follow decoding, since %00 becomes a NUL byte only then.
    if (!path || path->find('\0') != std::string::npos) continue;
    out.push_back(std::move(*path));
  }
  return out;
}

// Paths should begin with '/', because whatever precedes the first slash would stand in the URI's
// host position.
std::string make_uri_list(const std::vector<std::string>& paths) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& p : paths) {
    out += "file://";
    // Encoding goes byte by byte, so é (C3 A9) becomes %C3%A9. The unsigned type keeps c >> 4
    // within 0 to 15 as an index into kHex.
    for (unsigned char c : p) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
      if (plain) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace qm::clipboard
