#pragma once
// Names of files in transit: the safe final name a received file is saved under, the
// numbered candidates of the free-name search, the cleaned name of a folder archive, and
// the lossy reading of a local name as UTF-8.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// Invalid sequences become U+FFFD: one for each broken lead byte with the continuation
// bytes that follow it, one for each run of stray continuation bytes.
std::string lossy_utf8(std::string_view s);

// The final name a file offered by the peer is saved under: the last component (both "/"
// and "\" separate; a drive or share prefix and "." components are skipped), "download"
// when there is none or it is ".."; NUL and other control characters become "_"; at most
// 200 bytes, the extension kept.
std::string safe_download_name(std::string_view offered);

// "report.pdf" -> {"report", ".pdf"}; a name without a dot, or whose only dot is its
// first character, has no extension.
std::pair<std::string, std::string> split_stem_ext(std::string_view base);

// Candidate i >= 1 of the free-name search: "{stem} ({i}){ext}".
std::string numbered_name(std::string_view stem, std::string_view ext, unsigned i);

// The archive name of a folder: [A-Za-z0-9._-] kept, every other character "-", dashes
// trimmed from both ends, "folder" when nothing is left, at most 80 characters.
std::string clean_folder_name(std::string_view name);

// The last component of a local path as UTF-8 (lossy); trailing "/" and "." components
// are ignored; nothing for the root or "..".
std::optional<std::string> local_file_name(const std::filesystem::path& path);

}  // namespace qm
