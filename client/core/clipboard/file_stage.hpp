#pragma once
// Staging of a pasted file list before anything is uploaded: the list as a whole must be
// small, plain files only, safe and distinct names, sizes under the caps.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/core/clipboard/clipboard_msg.hpp"

namespace qm::clipboard {

// One path of the clipboard's file list, as its own metadata (links not followed) says.
struct ClipboardFileCandidate {
  std::string name;  // last path component, UTF-8 (invalid sequences as U+FFFD)
  std::uint64_t size = 0;
  bool is_dir = false;
  bool is_symlink = false;
  bool is_file = false;
  bool readable = false;
};

enum class ClipboardStageError : std::uint8_t {
  Empty = 0,
  TooManyEntries = 1,
  NotRegularFile = 2,
  Symlink = 3,
  Unreadable = 4,
  FileTooLarge = 5,
  TotalTooLarge = 6,
  UnsafeName = 7,
  DuplicateName = 8,
};

std::string_view stage_error_text(ClipboardStageError e);

inline constexpr std::size_t kMaxOfferedFiles = 4;
inline constexpr std::uint64_t kOfferFileCap = 104857600;
inline constexpr std::uint64_t kOfferTotalCap = 104857600;
inline constexpr std::size_t kMaxLiveTransfers = 4;

Result<std::vector<ClipboardFileEntry>, ClipboardStageError> stage_clipboard_files(
    const std::vector<ClipboardFileCandidate>& candidates, std::uint64_t per_file_cap, std::uint64_t aggregate_cap);

bool is_safe_file_name(std::string_view name);

// The local paths of a text/uri-list: file:// URIs only (host empty or "localhost"),
// percent-decoded; comment lines and other schemes are skipped. A path holding a NUL
// byte is skipped too.
std::vector<std::string> parse_uri_list(std::string_view text);
// The text/uri-list of local paths, one percent-encoded file:// URI per line (CRLF).
std::string make_uri_list(const std::vector<std::string>& paths);

}  // namespace qm::clipboard
