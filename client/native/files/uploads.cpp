/*
 * Takes a local file or folder from its path to the outbound file queue and mirrors the progress
 * on the shared board. A folder first becomes a temporary ZIP; after that, files and archives pass
 * the same check and get a transfer id and a detached thread. That thread reads the file twice,
 * once for its SHA-256 and once to send it, and queues an offer, numbered chunks and a completion
 * in that order. Records are found by id under the board's mutex, and one that has turned Failed
 * stops the sending.
 */
#include "client/native/files/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/files/file_msg.hpp"
#include "client/core/files/file_names.hpp"
#include "client/core/files/sha256.hpp"
#include "client/native/files/file_facilities.hpp"

namespace qm::native {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillmarsh::file_xfer";

// Pairs the system's wording with the number: on Linux, 2 gives "No such file or directory (os
// error 2)".
std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// A file descriptor closed on every path.
struct Fd {
  // A negative value means there is nothing to close, either because open failed or because the
  // owner closed it by hand.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would close the same number twice, and by the second time it could belong to
  // another thread's file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Repeats a read that a signal interrupted. Returns 0 at the end of the file and -1 with errno set
// on failure; the count may be below n, so callers must use the returned value.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// May block until the queue has room, so it belongs on an upload thread and must not be called
// with the board's mutex held. Callers treat false as a closed connection.
bool queue(const UploadContext& ctx, const FileMsg& msg) {
  return ctx.file_outbound.blocking_send(serialize_file_msg(msg)).ok();
}

// Runs change with the mutex held. The mutex is not recursive, so change must not lock the board
// again; announcements come after this returns. An unknown id changes nothing.
void set_record(SharedTransferBoard& board, const std::string& id, const std::function<void(TransferRecord&)>& change) {
  std::lock_guard<std::mutex> lock(board.mutex);
  if (TransferRecord* r = find_transfer(board.board.transfers, id)) change(*r);
}

// A folder's archive in a private folder of its own (mode 0700), removed with its folder
// when the last holder lets go.
struct TempArchive {
  fs::path dir;
  fs::path zip;
  ~TempArchive() {
    std::error_code ec;
    // The ZIP goes first, since fs::remove deletes a directory only when it is empty. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    if (!zip.empty()) fs::remove(zip, ec);
    if (!dir.empty()) fs::remove(dir, ec);
  }
};

// Packs the folder; the archive, or the text of the folder-upload notice.
Result<std::shared_ptr<TempArchive>, std::string> pack_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Err{os_text(errno)};
  if (!S_ISDIR(st.st_mode)) return Err{std::string("not a folder")};
  std::string name(utf8::trim(local_file_name(folder).value_or("")));
  if (name.empty()) name = "folder";
  const std::string clean = clean_folder_name(name);

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "quillmarsh-upload-XXXXXX").string();
  // mkdtemp replaces the X's inside templ itself, so afterwards templ holds the real folder name.
  // The TempArchive is made only after this succeeds, so a failure leaves nothing to remove.
  if (::mkdtemp(templ.data()) == nullptr) return Err{os_text(errno)};
  auto archive = std::make_shared<TempArchive>();
  archive->dir = templ;
  // The workspace sees this name too, because upload_task offers the file under its local name. A
  // cleaned name of "photos" at 1700000000000 ms gives quillmarsh-upload-photos-1700000000000.zip.
  const fs::path zip = archive->dir / ("quillmarsh-upload-" + clean + "-" + std::to_string(unix_millis_now()) + ".zip");

  auto archiver = file_facilities().archiver;
  if (auto err = archiver->pack(folder, zip)) {
    archive->zip = zip;  // whatever the archiver left goes with the folder
    return Err{std::move(*err)};
  }
  archive->zip = zip;
  struct stat zst {};
  if (::stat(zip.c_str(), &zst) != 0) return Err{os_text(errno)};
  if (zst.st_size == 0) return Err{std::string("archive was empty")};
  return archive;
}

}  // namespace

Result<std::uint64_t, TransferError> check_upload_candidate(SharedTransferBoard& board, bool upload_allowed,
                                                            const fs::path& path) {
  if (!upload_allowed) {
    push_audit_line(board, "ui-picker: FAIL no file_upload ability");
    return Err{TransferError{TransferError::NoUploadAbility{}}};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{TransferError{TransferError::Io{os_text(errno)}}};
  // stat follows symbolic links, so a link to a regular file is accepted, while folders, devices
  // and pipes are turned away.
  if (!S_ISREG(st.st_mode)) return Err{TransferError{TransferError::NotARegularFile{}}};
  const auto len = static_cast<std::uint64_t>(st.st_size);
  // A file exactly at the cap still passes.
  if (len > kTransferUiCap) {
    push_audit_line(board, "ui-picker: FAIL over UI cap len=" + std::to_string(len));
    return Err{TransferError{TransferError::OverUiCap{len, kTransferUiCap}}};
  }
  std::size_t live = 0;
  {
    std::lock_guard<std::mutex> lock(board.mutex);
    live = live_transfer_count(board.board);
  }
  // With a cap of 4, three live transfers leave room for one more and four refuse it.
  if (live >= kLiveTransferCap) {
    push_audit_line(board, "ui-picker: FAIL too many concurrent live=" + std::to_string(live));
    return Err{TransferError{TransferError::TooManyConcurrent{live, kLiveTransferCap}}};
  }
  push_audit_line(board, "ui-picker: PASS accepted len=" + std::to_string(len));
  return len;
}

void start_upload(const UploadContext& context, const fs::path& path, std::shared_ptr<void> keep,
                  std::optional<fs::path> source_folder) {
  auto checked = check_upload_candidate(*context.board, context.abilities.file_upload, path);
  if (!checked.ok()) {
    // Returning here drops keep, and with it a folder's archive that will not be sent.
    push_notice(*context.board, transfer_error_message(checked.error()));
    return;
  }
  start_upload_thread(context, path, next_upload_transfer_id(), std::move(keep), std::move(source_folder));
}

bool start_upload_thread(const UploadContext& context, const fs::path& path, std::string transfer_id,
                         std::shared_ptr<void> keep, std::optional<fs::path> source_folder) {
  try {
    // The thread is detached and can outlive the caller, so it owns copies rather than references.
    // If the thread cannot be created, the closure is destroyed and releases keep as well.
    std::thread([context, path, id = std::move(transfer_id), keep = std::move(keep),
                 folder = std::move(source_folder)]() mutable {
      upload_task(path, id, context, folder);
      keep.reset();  // a folder's archive goes now
    }).detach();
    return true;
  } catch (const std::system_error&) {
    push_notice(*context.board, "upload could not start: the system refused a new thread");
    return false;
  }
}

void upload_task(const fs::path& path, const std::string& id, const UploadContext& ctx,
                 const std::optional<fs::path>& source_folder) {
  SharedTransferBoard& board = *ctx.board;
  const std::string name = local_file_name(path).value_or("file");

  // For failures after the offer: marks the record and tells the workspace that the transfer ended
  // unsuccessfully. The queue's result is ignored because the upload is over either way.
  auto fail = [&](const std::string& reason) {
    record_transfer_failure(board, id, reason);
    (void)queue(ctx, Complete{id, false, reason});
  };

  struct stat st {};
  // Until the record is inserted, a failure produces only a notice: there is no row to mark and
  // the workspace has heard nothing.
  if (::stat(path.c_str(), &st) != 0) {
    push_notice(board, "upload " + name + ": " + os_text(errno));
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, kFileChunkBytes> buf{};
  std::string digest;
  {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
      push_notice(board, "upload " + name + ": sha256: " + os_text(errno));
      return;
    }
    Sha256 hasher;
    // Hashes piece by piece, so memory use does not grow with the file. This pass must finish
    // before the offer, which carries the digest.
    for (;;) {
      const ssize_t n = read_some(in.fd, buf.data(), buf.size());
      if (n < 0) {
        push_notice(board, "upload " + name + ": sha256: " + os_text(errno));
        return;
      }
      if (n == 0) break;
      hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    digest = sha256_hex(hasher.finish());
  }

  TransferRecord rec;
  rec.transfer_id = id;
  rec.filename = name;
  rec.sha256 = digest;
  rec.local_path = path;
  rec.size = size;
  rec.direction = TransferDirection::Upload;
  rec.source_folder = source_folder;
  // The record goes in before the offer is queued, so that a quick rejection finds a row to mark
  // as Failed.
  insert_transfer(board, std::move(rec));

  if (!queue(ctx, OfferUpload{id, name, size, digest})) {
    push_audit_line(board, "channel4: FAIL offer send closed id=" + id);
    record_transfer_interrupted(board, id, "offer send failed (connection closed)");
    return;
  }
  push_audit_line(board, "channel4: PASS offer-upload sent id=" + id + " size=" + std::to_string(size));
  log::debug(kTarget, "upload offered", {{"size", size}});

  // A fresh descriptor starts again at the first byte; the one used for hashing was closed with
  // its block.
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    fail("open: " + os_text(errno));
    return;
  }
  // A reject (or a failed completion) from the workspace ends the upload: nothing more is
  // sent, and the record keeps its failure rather than being moved on to Done.
  auto refused = [&] {
    std::lock_guard<std::mutex> lock(board.mutex);
    const TransferRecord* r = find_transfer(board.board.transfers, id);
    return r != nullptr && r->status.state == TransferState::Failed;
  };
  std::uint32_t seq = 0;
  std::uint64_t total = 0;
  for (;;) {
    // Asked before each read, so a refusal takes effect at the next chunk. A record that is no
    // longer on the board does not count as a refusal.
    if (refused()) return;
    const ssize_t n = read_some(in.fd, buf.data(), buf.size());
    if (n < 0) {
      fail("read: " + os_text(errno));
      return;
    }
    if (n == 0) break;
    // The first data makes the record active. The state is tested again under the lock because a
    // refusal may have come in since the check above. An empty file never gets here and is
    // completed without any chunk.
    if (seq == 0) {
      set_record(board, id, [](TransferRecord& r) {
        if (r.status.state != TransferState::Failed) r.status = TransferStatus::active();
      });
      announce_board_change(board);
    }
    // Only the bytes just read are copied. With full reads, a file of 150,000 bytes becomes chunks
    // 0 and 1 of 65,536 bytes and chunk 2 of 18,928.
    Chunk chunk{id, seq, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
    if (!queue(ctx, chunk)) {
      push_audit_line(board, "channel4: FAIL chunk send closed id=" + id + " seq=" + std::to_string(seq));
      const std::string reason = "connection closed before the file finished uploading";
      record_transfer_interrupted(board, id, reason);
      (void)queue(ctx, Complete{id, false, reason});
      return;
    }
    ++seq;
    total += static_cast<std::uint64_t>(n);
    // The file may have grown since stat measured it; the limit keeps the progress from passing
    // the offered size.
    set_record(board, id, [&](TransferRecord& r) { r.bytes_done = std::min(total, size); });
    announce_board_change(board);  // the drawer's bar moves with the bytes
  }
  ::close(in.fd);
  // Stops the destructor from closing the same number again.
  in.fd = -1;
  // Catches a refusal that came while the last chunk was being sent, before success is reported.
  if (refused()) return;
  if (!queue(ctx, Complete{id, true, std::nullopt})) {
    // The session ended just after the last chunk: the workspace never heard the end.
    record_transfer_interrupted(board, id, "connection closed");
    return;
  }
  push_audit_line(board, "channel4: PASS complete sent id=" + id);
  // The lock was free while the completion was queued, so a failure may have arrived meanwhile; it
  // is kept over Done.
  set_record(board, id, [&](TransferRecord& r) {
    r.bytes_done = size;
    if (r.status.state != TransferState::Failed) r.status = TransferStatus::done();
  });
  announce_board_change(board);
}

void upload_local_path(const UploadContext& context, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    push_notice(*context.board, "upload ignored - could not read path: " + os_text(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Anything that is not a folder goes this way; the check in start_upload rejects what is not a
    // regular file.
    start_upload(context, path);
    return;
  }
  auto packed = pack_folder(path);
  if (!packed.ok()) {
    push_notice(*context.board, "folder upload failed: " + packed.error());
    return;
  }
  std::shared_ptr<TempArchive> archive = std::move(packed.value());
  // Copied out first because the call below moves archive away, and the order in which its
  // arguments are evaluated is not fixed.
  const fs::path zip = archive->zip;
  push_notice(*context.board, "folder packaged; uploading ZIP to workspace -> " + local_file_name(zip).value_or(""));
  // The original folder travels along as source_folder, since the ZIP will be gone by the time of
  // a retry.
  start_upload(context, zip, std::move(archive), path);
}

void upload_local_paths(const UploadContext& context, std::vector<fs::path> paths) {
  if (paths.empty()) return;
  try {
    std::thread([context, paths = std::move(paths)] {
      // Folders are packed one after another here, but the loop does not wait for transfers: each
      // one sends on its own thread.
      for (const auto& p : paths) upload_local_path(context, p);
    }).detach();
  } catch (const std::system_error&) {
    push_notice(*context.board, "upload could not start: the system refused a new thread");
  }
}

void retry_upload(const UploadContext& context, const TransferRecord& record) {
  // The folder is tried first because local_path then names the deleted archive. A record with
  // neither path does nothing.
  if (record.source_folder) {
    upload_local_paths(context, {*record.source_folder});
  } else if (record.local_path) {
    start_upload(context, *record.local_path);
  }
}

}  // namespace qm::native
