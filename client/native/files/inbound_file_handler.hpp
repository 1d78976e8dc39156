#pragma once
// The channel-4 inbound side of a session: it takes the workspace's downloads and records
// the workspace's answers to the client's uploads. One task reads the messages of the
// inbound queue and hands them, a few ahead (kInboundReadAhead), to the handler task
// beside it, so a chunk's text is read while the handler files the one before.
//
// A download is written as it arrives into a private temporary file in the downloads
// folder and hashed piece by piece. Every step on the disk (creating the file, each
// write, the save, the release of the file) runs on the disk lane (disk_lane.hpp), threads
// of its own apart from the runtime's blocking pool, one step at a time per download and
// in arrival order, while the handler goes on taking messages; after each message the
// steps that returned send their accepts and acks. Answers wait for room in the outbound
// queue, so none is lost to a burst. Chunks that arrive while their download's folder is
// still busy wait in memory and go to the disk together, up to 1 MiB a step; a chunk is
// acknowledged once it is written. Past 4 MiB waiting for one download, or 32 MiB for all,
// the handler takes no more messages until the folder has taken some, so a workspace that
// does not wait for the acks is slowed by TCP to the folder's pace; while the folder
// answers, a download is never given up for being behind.
//
// A folder counts as stopped once a step of it has gone `stall_hold` (about a second)
// without any step of it returning, or while a step given up at the limit has not
// returned. Then a download the handler waits on for room fails, a step still waiting for
// one of the folder's few threads is taken back and its download fails, and a new
// download into it is refused at once without taking a thread; each fails with
// kDownloadFolderStalled in the drawer, the workspace is told, and the handler goes on. A
// step that runs has until `disk_limit` (the link's silence limit) before its download
// fails the same way; the step itself cannot be cancelled, and its temporary file goes
// when it returns. A download given up while it is moved into place is not kept:
// whichever comes first, the move or the give-up, decides, and a file the move put under
// its name after the give-up is removed again (only while that name still stands for
// it), so the drawer and the folder never disagree. Only after the SHA-256 matches is the
// file moved to a free name (chosen with lstat and created with O_EXCL|O_NOFOLLOW, so
// nothing already there is overwritten and no link is followed). A failed or aborted
// download leaves nothing behind, and neither does a crash: the temporary file is locked
// while a client writes it, and sweep_download_leftovers() at the next start removes the
// ones no client holds.
//
// An offer under the id of a download still arriving replaces it: its bytes and file go
// and its own record fails ("duplicate-transfer-id"). One the workspace already completed
// is saved all the same, into its own record, while the new one arrives. At most 64
// downloads are open at once; a further offer is rejected with "too-many-active". When
// the session ends, every transfer still in flight is marked failed ("connection closed")
// and counts as interrupted.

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
// Messages read and waiting for the handler; while it holds, the reader holds too.
inline constexpr std::size_t kInboundReadAhead = 4;

// Why a download fails when its folder stopped answering.
inline constexpr std::string_view kDownloadFolderStalled = "the download folder stopped taking data";

struct InboundFileOptions {
  std::size_t max_open_downloads = kMaxOpenDownloads;
  // How long one step on the disk may take before its download is given up.
  std::chrono::milliseconds disk_limit = mux::kLinkSilenceLimit;
  // How long a folder may go without any of its steps returning, while one runs, before
  // it counts as stopped: a download the handler waits on for room then fails, and new
  // steps into that folder are refused at once.
  std::chrono::milliseconds stall_hold{1000};
};

// Starts the handler on the runtime; it runs until the inbound queue is closed and empty.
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
