#pragma once
// The session's shared record of file transfer: every transfer (newest first), the
// user's notices and the audit lines shown in the transfers drawer, and the folder chosen
// for downloads. Written by the inbound file handler, the upload threads, the pickers,
// the clipboard's file offer and the frame; read by the drawer on every frame.
//
// One mutex guards all four lists. It is held only for the list operation or the record
// update itself: never across a send, a file read or write, or hashing. The screens take
// it inside the UiState lock; nothing here takes another lock while holding it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/core/base/alert.hpp"

namespace qm {

enum class TransferDirection : std::uint8_t { Upload, Download };

enum class TransferState : std::uint8_t { Pending, Active, Done, Failed };

struct TransferStatus {
  TransferState state = TransferState::Pending;
  std::string failure;  // the user text, for Failed
  bool interrupted = false;  // Failed because the session's connection went away

  static TransferStatus pending() { return {}; }
  static TransferStatus active() { return {TransferState::Active, {}}; }
  static TransferStatus done() { return {TransferState::Done, {}}; }
  static TransferStatus failed(std::string text) { return {TransferState::Failed, std::move(text)}; }
  // Pending and Active records count against the limit of transfers in flight.
  bool live() const { return state == TransferState::Pending || state == TransferState::Active; }
  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

struct TransferRecord {
  std::string transfer_id;
  std::string filename;
  std::string sha256;
  std::optional<std::filesystem::path> local_path;
  TransferStatus status;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
  TransferDirection direction = TransferDirection::Upload;
  // An upload of a packed folder: the folder, which a retry packs again (its archive is
  // gone once the upload ends).
  std::optional<std::filesystem::path> source_folder;
};

struct TransferBoard {
  std::vector<TransferRecord> transfers;  // newest first; never removed
  std::vector<std::string> notices;       // oldest first
  std::vector<std::string> audit_lines;   // oldest first
  std::optional<std::filesystem::path> downloads_dir;
  // The newest failed download, shown over the session for a few seconds: the drawer
  // does not open by itself, and a download fails while the user looks elsewhere.
  std::optional<Alert> alert;
};

struct SharedTransferBoard {
  std::mutex mutex;
  TransferBoard board;
  // Run after a change the drawer should show at once (a new record, a new state, a
  // notice, bytes moved), outside the lock; audit lines wait for the next frame. One call
  // per change: the frame loop draws at most one frame per frame period however many
  // come. Set before any task sees the board and never changed after.
  std::function<void()> on_change;
};

// Runs the board's change callback, if any. Call it without the board's lock.
void announce_board_change(const SharedTransferBoard& board);

// Per-file limit of uploads and downloads (100 MiB), inclusive.
inline constexpr std::uint64_t kTransferUiCap = 104857600;
// Transfers in flight (both directions) that an upload may join.
inline constexpr std::size_t kLiveTransferCap = 4;
// The lists a peer can grow are capped when pushed: the oldest entries go first. The
// drawer shows the newest notice and the newest 12 audit lines.
// Each notice and audit line keeps its first few hundred characters (shown_text).
inline constexpr std::size_t kMaxNotices = 32;
inline constexpr std::size_t kMaxAuditLines = 1000;

void push_notice(SharedTransferBoard& board, std::string text);
void push_notice(SharedTransferBoard& board, std::string_view text);
void push_notice(SharedTransferBoard& board, const char* text);
void push_notice_locked(SharedTransferBoard& board, std::string text);  // board.mutex held
void push_audit_line(SharedTransferBoard& board, std::string text);

// The newest record with this id (call under the board's lock), or null.
TransferRecord* find_transfer(std::vector<TransferRecord>& transfers, std::string_view transfer_id);
const TransferRecord* find_transfer(const std::vector<TransferRecord>& transfers, std::string_view transfer_id);

// Inserts the record at the front (newest first), under the lock. Gives its place
// counted from the oldest record, which stays its own as newer ones come (records are
// never removed): for an owner that must reach its very record though a newer one has
// the same id.
std::size_t insert_transfer(SharedTransferBoard& board, TransferRecord record);
// The record at that place, when it still holds the id (call under the board's lock).
TransferRecord* transfer_at(std::vector<TransferRecord>& transfers, std::size_t place, std::string_view transfer_id);

// Pending and Active records of both directions (call under the board's lock).
std::size_t live_transfer_count(const TransferBoard& board);

// The user text for a failure reason code (trimmed first); unknown reasons stand as they
// are, in their first few hundred characters (shown_text).
std::string failure_user_text(std::string_view reason);

// Marks the newest record with the id Failed with the reason's user text and pushes the
// notice "{Upload|Download} failed for {name}: {text}" (the name's first 80 characters);
// a download's is also the alert.
void record_transfer_failure(SharedTransferBoard& board, std::string_view transfer_id, std::string_view reason);
// The same for the record at `place` (see insert_transfer) rather than the newest.
void record_transfer_failure_at(SharedTransferBoard& board, std::size_t place, std::string_view transfer_id,
                                std::string_view reason);
// The same for a transfer cut off because the session's connection went away (its queue
// closed): the record also counts as interrupted.
void record_transfer_interrupted(SharedTransferBoard& board, std::string_view transfer_id, std::string_view reason);

// What the end of a session cut off: the names of the newest few (as display_name gives
// them) and how many in all.
struct InterruptedTransfers {
  std::vector<std::string> names;
  std::size_t count = 0;
  friend bool operator==(const InterruptedTransfers&, const InterruptedTransfers&) = default;
};
inline constexpr std::size_t kInterruptedNamesShown = 5;

// The session has ended: every transfer still in flight fails with "connection closed"
// (a notice each), and every interrupted one is told, newest first.
InterruptedTransfers end_transfers_in_flight(SharedTransferBoard& board);
// "1 transfer was interrupted: a.txt", "7 transfers were interrupted: a, b, c, d, e and
// 2 more"; empty when there were none.
std::string interrupted_transfers_text(const InterruptedTransfers& interrupted);

// The refusal of an upload before it starts.
struct TransferError {
  struct NotARegularFile {};
  struct OverUiCap {
    std::uint64_t len = 0;
    std::uint64_t cap = 0;
  };
  struct OverWireCap {
    std::uint64_t len = 0;
    std::uint64_t cap = 0;
  };
  struct NoUploadAbility {};
  struct TooManyConcurrent {
    std::size_t live = 0;
    std::size_t cap = 0;
  };
  struct Io {
    std::string text;
  };
  std::variant<NotARegularFile, OverUiCap, OverWireCap, NoUploadAbility, TooManyConcurrent, Io> kind;
};

std::string transfer_error_message(const TransferError& error);
// "OverUiCap { len: 5, cap: 4 }" and the like, for debugging.
std::string transfer_error_debug(const TransferError& error);

// "{n} B", or one decimal of KiB / MiB / GiB (ties to even).
std::string format_byte_size(std::uint64_t n);

// Upload ids "nx-{counter}-{unix µs}": one process-wide counter, from 0, wrapping, shared
// by every starter of uploads.
std::string next_upload_transfer_id();

// A name from a peer made fit for a notice: control characters become "_", at most 200 bytes.
std::string display_name(std::string_view name);

}  // namespace qm
