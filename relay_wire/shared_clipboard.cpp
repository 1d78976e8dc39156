#include "relay_wire/shared_clipboard.hpp"

#include "relay_wire/text.hpp"

namespace qm::relay {

namespace {

bool has_control(std::string_view s) {
  for (char c : s) {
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
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> check_item(const ClipboardItem& item) {
  if (is_blank(item.mime)) return "clipboard item missing mime";
  if (item.data.size() > kClipboardMaxInlineBytes) return "clipboard item inline payload too large";
  if (!item.data.empty() && item.data.size() != item.byte_len) return "clipboard item byte_len mismatch";
  return std::nullopt;
}

struct Check {
  std::optional<std::string> operator()(const clip::Offer& m) const {
    if (m.items.empty()) return "clipboard offer has no formats";
    if (m.files.size() > kClipboardMaxFileEntries) return "clipboard file list too large";
    for (const auto& item : m.items) {
      if (auto fault = check_item(item)) return fault;
    }
    for (const auto& entry : m.files) {
      if (!clipboard_entry_path_ok(entry)) return "clipboard file entry path rejected";
    }
    return std::nullopt;
  }
  std::optional<std::string> operator()(const clip::RequestData& m) const {
    if (is_blank(m.mime)) return "clipboard data request missing mime";
    return std::nullopt;
  }
  std::optional<std::string> operator()(const clip::Data& m) const { return check_item(m.item); }
  std::optional<std::string> operator()(const clip::Ack&) const { return std::nullopt; }
  std::optional<std::string> operator()(const clip::FormatList& m) const {
    if (is_blank(m.clipboard_id)) return "clipboard format list missing clipboard id";
    if (m.files.empty()) return "clipboard format list has no file entries";
    if (m.files.size() > kClipboardMaxFileEntries) return "clipboard file list too large";
    for (const auto& entry : m.files) {
      if (!clipboard_entry_path_ok(entry)) return "clipboard file entry path rejected";
    }
    return std::nullopt;
  }
  std::optional<std::string> operator()(const clip::FormatListResponse& m) const {
    if (is_blank(m.clipboard_id)) return "clipboard format list response missing clipboard id";
    return std::nullopt;
  }
  std::optional<std::string> operator()(const clip::FileContentsRequest& m) const {
    if (is_blank(m.clipboard_id)) return "clipboard file contents request missing clipboard id";
    bool size = (m.flags & kFileContentsSize) != 0;
    bool range = (m.flags & kFileContentsRange) != 0;
    if (size == range) return "clipboard file contents request flags invalid";
    if (range && m.requested > kClipboardMaxContentsBytes) return "clipboard file contents request range too large";
    return std::nullopt;
  }
  std::optional<std::string> operator()(const clip::FileContentsResponse& m) const {
    if (is_blank(m.clipboard_id)) return "clipboard file contents response missing clipboard id";
    if (m.data.size() > kClipboardMaxContentsBytes) return "clipboard file contents response too large";
    return std::nullopt;
  }
};

}  // namespace

bool clipboard_entry_path_ok(const ClipboardFileEntry& entry) {
  if (!path_ok(entry.relative_path) || !path_ok(entry.name)) return false;
  return entry.name.find_first_of("/\\") == std::string::npos;
}

std::optional<std::string> validate_clipboard_msg(const ClipboardMsg& msg) {
  return std::visit(Check{}, static_cast<const ClipboardMsg::variant&>(msg));
}

}  // namespace qm::relay
