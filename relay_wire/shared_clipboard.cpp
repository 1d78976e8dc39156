/*
 * Checks clipboard messages carried by the relay by running the clipboard subsystem's validator
 * with this file's own path rule, passed in as a callback for file entries.
 */
#include "relay_wire/shared_clipboard.hpp"

#include "relay_wire/text.hpp"

namespace qm::relay {

namespace {

bool has_control(std::string_view s) {
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool path_ok(std::string_view path) {
  if (is_blank(path) || has_control(path)) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive, "C:..."
  std::size_t start = 0;
  // Splits at either separator: "a/.." yields "a", then "..", and is refused. After a trailing
  // separator start equals size(), which substr accepts, giving an empty component that passes.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool clipboard_entry_path_ok(const clipboard::ClipboardFileEntry& entry) {
  if (!path_ok(entry.relative_path) || !path_ok(entry.name)) return false;
  return entry.name.find_first_of("/\\") == std::string::npos;
}

const char* validate_carried_clipboard_msg(const clipboard::ClipboardMsg& msg) {
  return clipboard::validate_clipboard_msg(msg, clipboard_entry_path_ok);
}

}  // namespace qm::relay
