#pragma once
// The one task per session that reads the channel-4 inbound queue: it takes the
// workspace's downloads and records the workspace's answers to the client's uploads.
//
// A download is written as it arrives into a private temporary file in the downloads
// folder and hashed piece by piece, both on the blocking pool so the runtime's two
// workers keep the session's pings and screen updates flowing; messages are still
// handled one at a time, in arrival order. A download folder that stops taking data (a
// hung network home, a stalled disk) must not hold the session's link reader behind the
// handler without end: a write, or any other step on the disk, that has not returned
// within `disk_limit` (the link's silence limit) fails that download with
// kDownloadFolderStalled in the drawer, the workspace is told, its further messages are
// dropped, and the handler goes on. The step itself cannot be cancelled; its temporary
// file goes when it returns, and a download moved into place only once it is complete is
// never kept after it was given up. Only after the SHA-256 matches is the file
// moved to a free name (chosen with lstat and created with O_EXCL|O_NOFOLLOW, so nothing
// already there is overwritten and no link is followed). A failed or aborted download
// leaves nothing behind, and neither does a crash: the temporary file is locked while a
// client writes it, and sweep_download_leftovers() at the next start removes the ones no
// client holds. At most 64 downloads are open at once; a further offer is rejected with
// "too-many-active". When the session ends, every transfer still in flight is marked
// failed ("connection closed") and counts as interrupted.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/link/abilities.hpp"
#include "client/core/link/mux_session.hpp"
#include "client/core/base/result.hpp"
#include "client/core/files/transfer_board.hpp"
#include "client/core/link/payload_sender.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/files/download_temp_name.hpp"

namespace qm::native {

inline constexpr std::size_t kMaxOpenDownloads = 64;

// Why a download fails when its folder stopped answering.
inline constexpr std::string_view kDownloadFolderStalled = "the download folder stopped taking data";

struct InboundFileOptions {
  std::size_t max_open_downloads = kMaxOpenDownloads;
  // How long one step on the disk may take before its download is given up.
  std::chrono::milliseconds disk_limit = mux::kLinkSilenceLimit;
};

rt::Task<void> inbound_file_handler(rt::RuntimeHandle runtime, std::shared_ptr<SharedTransferBoard> board,
                                    rt::Sender<MuxPayload> outbound, Abilities abilities,
                                    rt::Receiver<MuxPayload> inbound, InboundFileOptions options = {});

// Spawns the handler on the runtime without awaiting it.
void start_inbound_file_handler(rt::RuntimeHandle runtime, std::shared_ptr<SharedTransferBoard> board,
                                rt::Sender<MuxPayload> outbound, Abilities abilities, rt::Receiver<MuxPayload> inbound,
                                InboundFileOptions options = {});

// The folder for downloads: the board's choice, else $XDG_DOWNLOAD_DIR (empty: the current
// folder), else $HOME/Downloads, else the current folder, else ".".
std::filesystem::path resolve_downloads_dir(SharedTransferBoard& board);

// Removes this client's own leftover temporary download files from `dir`: names of
// exactly the temporary pattern that are regular files of this user, not held by a
// running client. An entry that is a link is never followed (the folder itself is opened
// as downloads open it); nothing else is touched. Gives how many went.
std::size_t sweep_download_leftovers(const std::filesystem::path& dir);
// The persisted downloads folder, when it names an existing folder (a symbolic link,
// even to a folder, does not count).
std::optional<std::filesystem::path> existing_downloads_dir(const std::optional<std::string>& persisted);

// The start-up's sweep: the persisted downloads folder (when it is a folder) and the one
// downloads go to without it; logs how many files went, when any did.
std::size_t sweep_leftover_downloads(const std::optional<std::string>& persisted_dir);

// Creates an empty file at the first free name for the offered name in `dir` ("a.txt",
// "a (1).txt" ... "a (1023).txt", then "a.txt.{unix µs}") and gives its path, or the
// system's error text.
Result<std::filesystem::path, std::string> claim_download_path(const std::filesystem::path& dir,
                                                               std::string_view offered);

}  // namespace qm::native
