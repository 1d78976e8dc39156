#pragma once
// The clipboard subsystem's native message set, as the relay payload "clipboard_native"
// carries it. The session's clipboard channel speaks the same shapes; they live here until
// that subsystem's own copy and this one are merged into one.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/core/base/json.hpp"

namespace qm::relay {

enum class ClipboardFormat : std::uint8_t { TextPlain, TextHtml, TextRtf, ImagePng, ImageSvg, FileList, Custom };
constexpr auto json_enum(json::For<ClipboardFormat>) {
  return json::enumeration<ClipboardFormat>("text-plain", "text-html", "text-rtf", "image-png", "image-svg",
                                            "file-list", "custom");
}

struct ClipboardItem {
  ClipboardFormat format = ClipboardFormat::TextPlain;
  std::string mime;
  std::uint64_t byte_len = 0;
  std::optional<std::string> sha256;
  std::vector<std::uint8_t> data;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};
constexpr auto json_record(json::For<ClipboardItem>) {
  return json::record<ClipboardItem>(
      "ClipboardItem", json::field<&ClipboardItem::format>("format"), json::field<&ClipboardItem::mime>("mime"),
      json::field<&ClipboardItem::byte_len>("byte_len"), json::field<&ClipboardItem::sha256>("sha256"),
      json::field<&ClipboardItem::data>("data").or_default());
}

struct ClipboardFileEntry {
  std::string name;
  std::string relative_path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> transfer_id;
  friend bool operator==(const ClipboardFileEntry&, const ClipboardFileEntry&) = default;
};
constexpr auto json_record(json::For<ClipboardFileEntry>) {
  return json::record<ClipboardFileEntry>(
      "ClipboardFileEntry", json::field<&ClipboardFileEntry::name>("name"),
      json::field<&ClipboardFileEntry::relative_path>("relative_path"),
      json::field<&ClipboardFileEntry::is_dir>("is_dir"), json::field<&ClipboardFileEntry::size>("size"),
      json::field<&ClipboardFileEntry::sha256>("sha256"), json::field<&ClipboardFileEntry::transfer_id>("transfer_id"));
}

namespace clip {
struct Offer {
  std::string clipboard_id;
  std::uint64_t sequence = 0;
  std::vector<ClipboardItem> items;
  std::vector<ClipboardFileEntry> files;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct RequestData {
  std::string clipboard_id;
  std::string mime;
  friend bool operator==(const RequestData&, const RequestData&) = default;
};
struct Data {
  std::string clipboard_id;
  ClipboardItem item;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Ack {
  std::string clipboard_id;
  bool accepted = false;
  std::optional<std::string> reason;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct FormatList {
  std::string clipboard_id;
  std::uint64_t sequence = 0;
  std::vector<ClipboardFileEntry> files;
  friend bool operator==(const FormatList&, const FormatList&) = default;
};
struct FormatListResponse {
  std::string clipboard_id;
  bool accepted = false;
  friend bool operator==(const FormatListResponse&, const FormatListResponse&) = default;
};
struct FileContentsRequest {
  std::string clipboard_id;
  std::uint32_t stream_id = 0;
  std::uint32_t list_index = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint32_t requested = 0;
  friend bool operator==(const FileContentsRequest&, const FileContentsRequest&) = default;
};
struct FileContentsResponse {
  std::string clipboard_id;
  std::uint32_t stream_id = 0;
  bool success = false;
  std::vector<std::uint8_t> data;
  friend bool operator==(const FileContentsResponse&, const FileContentsResponse&) = default;
};

constexpr auto json_record(json::For<Offer>) {
  return json::record<Offer>("Offer", json::field<&Offer::clipboard_id>("clipboard_id"),
                             json::field<&Offer::sequence>("sequence"), json::field<&Offer::items>("items"),
                             json::field<&Offer::files>("files").or_default());
}
constexpr auto json_record(json::For<RequestData>) {
  return json::record<RequestData>("RequestData", json::field<&RequestData::clipboard_id>("clipboard_id"),
                                   json::field<&RequestData::mime>("mime"));
}
constexpr auto json_record(json::For<Data>) {
  return json::record<Data>("Data", json::field<&Data::clipboard_id>("clipboard_id"),
                            json::field<&Data::item>("item"));
}
constexpr auto json_record(json::For<Ack>) {
  return json::record<Ack>("Ack", json::field<&Ack::clipboard_id>("clipboard_id"),
                           json::field<&Ack::accepted>("accepted"), json::field<&Ack::reason>("reason"));
}
constexpr auto json_record(json::For<FormatList>) {
  return json::record<FormatList>("FormatList", json::field<&FormatList::clipboard_id>("clipboard_id"),
                                  json::field<&FormatList::sequence>("sequence"),
                                  json::field<&FormatList::files>("files"));
}
constexpr auto json_record(json::For<FormatListResponse>) {
  return json::record<FormatListResponse>("FormatListResponse",
                                          json::field<&FormatListResponse::clipboard_id>("clipboard_id"),
                                          json::field<&FormatListResponse::accepted>("accepted"));
}
constexpr auto json_record(json::For<FileContentsRequest>) {
  return json::record<FileContentsRequest>(
      "FileContentsRequest", json::field<&FileContentsRequest::clipboard_id>("clipboard_id"),
      json::field<&FileContentsRequest::stream_id>("stream_id"),
      json::field<&FileContentsRequest::list_index>("list_index"), json::field<&FileContentsRequest::flags>("flags"),
      json::field<&FileContentsRequest::offset>("offset"), json::field<&FileContentsRequest::requested>("requested"));
}
constexpr auto json_record(json::For<FileContentsResponse>) {
  return json::record<FileContentsResponse>(
      "FileContentsResponse", json::field<&FileContentsResponse::clipboard_id>("clipboard_id"),
      json::field<&FileContentsResponse::stream_id>("stream_id"),
      json::field<&FileContentsResponse::success>("success"),
      json::field<&FileContentsResponse::data>("data").or_default());
}
}  // namespace clip

struct ClipboardMsg : std::variant<clip::Offer, clip::RequestData, clip::Data, clip::Ack, clip::FormatList,
                                   clip::FormatListResponse, clip::FileContentsRequest, clip::FileContentsResponse> {
  using variant::variant;
};
constexpr auto json_union(json::For<ClipboardMsg>) {
  return json::tagged_union<ClipboardMsg>("ClipboardMsg", "kind", "offer", "request-data", "data", "ack",
                                          "format-list", "format-list-response", "file-contents-request",
                                          "file-contents-response");
}

// Limits of the clipboard channel.
inline constexpr std::size_t kClipboardMaxFileEntries = 4096;
inline constexpr std::size_t kClipboardMaxInlineBytes = 2'097'152;
inline constexpr std::size_t kClipboardMaxContentsBytes = 4'194'304;
// The request flags of a file contents request: its size, or a range of its bytes.
inline constexpr std::uint32_t kFileContentsSize = 0x1;
inline constexpr std::uint32_t kFileContentsRange = 0x2;

// Checks a message's content; gives nothing when it is valid, or the fixed text of the
// first fault ("clipboard offer has no formats").
std::optional<std::string> validate_clipboard_msg(const ClipboardMsg& msg);

// A file entry's name and relative path are acceptable when they cannot reach outside the
// folder they are received into: not blank, not absolute, no drive, no "." or ".."
// component, no control characters, and a name without separators.
bool clipboard_entry_path_ok(const ClipboardFileEntry& entry);

}  // namespace qm::relay
