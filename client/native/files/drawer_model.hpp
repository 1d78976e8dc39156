#pragma once
// What the transfers drawer shows, made without drawing: the per-frame snapshot of the
// board, the texts of a transfer row, and the two open actions. The drawer itself
// (transfers_drawer.cpp) only draws these.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/core/files/transfer_board.hpp"
#include "client/native/platform/opener.hpp"

namespace qm::native {

struct DrawerSnapshot {
  std::optional<std::string> newest_notice;
  std::vector<TransferRecord> transfers;  // the newest 8
  std::size_t hidden = 0;                 // records not copied
  std::vector<std::string> audit;         // the newest 12, newest first
  std::optional<std::filesystem::path> downloads_dir;
};

inline constexpr std::size_t kDrawerRows = 8;
inline constexpr std::size_t kDrawerAuditLines = 12;

// Under the board's lock: trims the notices to the newest 32, then copies.
DrawerSnapshot take_drawer_snapshot(SharedTransferBoard& board);
// Removes the newest notice (the user clicked it).
void dismiss_newest_notice(SharedTransferBoard& board);

float transfer_fraction(const TransferRecord& r);
std::uint32_t transfer_percent(const TransferRecord& r);
std::string elapsed_text(std::chrono::steady_clock::duration elapsed);
std::string row_status_text(const TransferRecord& r, std::chrono::steady_clock::time_point now);
// How long until the row's text changes with time alone (an active row's elapsed time
// gains a second); none for rows that change only when the transfer does.
std::optional<std::chrono::milliseconds> row_text_changes_in(const TransferRecord& r,
                                                             std::chrono::steady_clock::time_point now);
// "{arrow} {name} ({status})"
std::string row_label(const TransferRecord& r, std::chrono::steady_clock::time_point now);
std::string row_hover_text(const TransferRecord& r);
std::string audit_row_text(const TransferRecord& r);

// The folder the downloads-folder button names.
std::filesystem::path shown_downloads_dir(const std::optional<std::filesystem::path>& chosen);

// The Open and Folder buttons of a saved download: the notice text to push, or nothing.
std::optional<std::string> open_downloaded_file(Opener& opener, const std::filesystem::path& path);
std::optional<std::string> open_download_folder(Opener& opener, const std::filesystem::path& path);

}  // namespace qm::native
