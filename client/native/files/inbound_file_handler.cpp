#include "client/native/files/inbound_file_handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/files/file_msg.hpp"
#include "client/core/files/file_names.hpp"
#include "client/core/files/sha256.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/core/runtime/timers.hpp"

namespace qm::native {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillmarsh::file_xfer";

// The workspace decides how many messages come.
log::RateLimited bad_envelope(log::Level::Debug, kTarget, "file: bad inbound envelope");
log::RateLimited download_accepted(log::Level::Debug, kTarget, "download accepted");
log::RateLimited download_saved(log::Level::Debug, kTarget, "download saved");

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool valid_utf8(const char* s) { return lossy_utf8(s) == s; }

// The temporary file of one download; closed and removed unless it was moved into place.
struct DownloadFile {
  int fd = -1;
  fs::path temp;
  fs::path dir;
  Sha256 hasher;
  bool kept = false;
  // Set once the download was given up while a step on the disk was still running: that
  // step then never moves the file into place.
  std::atomic<bool> abandoned{false};
  ~DownloadFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !temp.empty()) ::unlink(temp.c_str());
  }
};

struct IncomingDownload {
  std::string sha256;
  std::string filename;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::shared_ptr<DownloadFile> file;
};

// Runs `f` on the blocking pool and gives its result; `fallback` when the runtime is
// shutting down and the job never ran; nothing when `f` has not returned within `limit`
// (it goes on running, and whatever it holds goes when it returns).
template <typename R, typename F>
rt::Task<std::optional<R>> on_blocking_pool(const rt::RuntimeHandle& runtime, std::chrono::milliseconds limit, F f,
                                            R fallback) {
  auto handle = rt::spawn_blocking(runtime, std::move(f), "file_io");
  auto joined = co_await rt::with_timeout(limit, handle.join());
  if (!joined.ok()) co_return std::nullopt;
  auto& result = joined.value();
  if (!result.finished() || !result.value) co_return std::optional<R>(std::move(fallback));
  co_return std::move(*result.value);
}

struct Prepared {
  std::shared_ptr<DownloadFile> file;
  std::string error;  // the failure reason for the board
};

Prepared prepare_download_file(const fs::path& dir) {
  Prepared p;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    p.error = "mkdir destination failed: " + os_text(ec.value());
    return p;
  }
  std::string templ = (dir / (std::string(kDownloadTempPrefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    p.error = "write destination failed: " + os_text(errno);
    return p;
  }
  // Held while the file is open: the sweep at start-up leaves a running client's file alone.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  p.file = std::make_shared<DownloadFile>();
  p.file->fd = fd;
  p.file->temp = templ;
  p.file->dir = dir;
  return p;
}

std::string write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_text(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct Saved {
  bool digest_ok = false;
  fs::path path;
  std::string error;  // failure reason, when the digest matched but saving failed
};

Saved finish_download(const std::shared_ptr<DownloadFile>& file, const std::string& offered_digest,
                      const std::string& offered_name) {
  Saved s;
  if (sha256_hex(file->hasher.finish()) != offered_digest) return s;
  s.digest_ok = true;
  ::fchmod(file->fd, 0644);
  if (::close(file->fd) != 0) {
    file->fd = -1;
    s.error = "write destination failed: " + os_text(errno);
    return s;
  }
  file->fd = -1;
  if (file->abandoned.load()) {
    s.error = std::string(kDownloadFolderStalled);
    return s;
  }
  auto claimed = claim_download_path(file->dir, offered_name);
  if (!claimed.ok()) {
    s.error = "write destination failed: " + claimed.error();
    return s;
  }
  // Replaces only the empty file just created for it.
  if (file->abandoned.load() || ::rename(file->temp.c_str(), claimed.value().c_str()) != 0) {
    s.error = "write destination failed: " + os_text(errno);
    ::unlink(claimed.value().c_str());
    return s;
  }
  file->kept = true;
  s.path = std::move(claimed.value());
  return s;
}

class Handler {
 public:
  Handler(rt::RuntimeHandle runtime, std::shared_ptr<SharedTransferBoard> board, rt::Sender<MuxPayload> outbound,
          Abilities abilities, InboundFileOptions options)
      : runtime_(std::move(runtime)),
        board_(std::move(board)),
        out_(std::move(outbound)),
        abilities_(abilities),
        options_(options) {}

  rt::Task<void> handle(const MuxPayload& payload) {
    auto msg = deserialize_file_msg(payload);
    if (!msg.ok()) {
      bad_envelope({{"error", redacted_reader_error(msg.error().text())}});
      co_return;
    }
    if (auto* up = std::get_if<OfferUpload>(&*msg)) {
      send(Reject{up->transfer_id, "wrong-direction"});
    } else if (auto* offer = std::get_if<OfferDownload>(&*msg)) {
      co_await on_offer(*offer);
    } else if (auto* chunk = std::get_if<Chunk>(&*msg)) {
      co_await on_chunk(*chunk);
    } else if (auto* complete = std::get_if<Complete>(&*msg)) {
      co_await on_complete(*complete);
    } else if (auto* accept = std::get_if<Accept>(&*msg)) {
      push_audit_line(*board_, "channel4: PASS accept received id=" + accept->transfer_id);
      {
        std::lock_guard<std::mutex> lock(board_->mutex);
        if (TransferRecord* r = find_transfer(board_->board.transfers, accept->transfer_id)) {
          if (r->status.state == TransferState::Pending) r->status = TransferStatus::active();
        }
      }
      announce_board_change(*board_);
    } else if (auto* reject = std::get_if<Reject>(&*msg)) {
      push_audit_line(*board_,
                      "channel4: FAIL reject received id=" + reject->transfer_id + " reason=" + display_name(reject->reason));
      record_transfer_failure(*board_, reject->transfer_id, reject->reason);
    } else if (auto* ack = std::get_if<Ack>(&*msg)) {
      push_audit_line(*board_, "channel4: PASS ack received id=" + ack->transfer_id + " seq=" + std::to_string(ack->seq));
    }
  }

  // The session is over: downloads still open leave nothing behind, and every transfer
  // still in flight is marked as cut off (the session's end watcher may come first).
  void end() {
    table_.clear();
    (void)end_transfers_in_flight(*board_);
  }

 private:
  void send(const FileMsg& msg) { (void)out_.try_send(serialize_file_msg(msg)); }

  // A step on the disk did not return within the bound: the download fails with a cause
  // the user can act on, and the workspace hears of it (`tell`) so it stops sending.
  void give_up_stalled(const std::string& transfer_id, const std::optional<FileMsg>& tell) {
    log::warn(kTarget, "download given up: the download folder stopped taking data",
              {{"limit_ms", static_cast<std::uint64_t>(options_.disk_limit.count())}});
    if (tell) send(*tell);
    record_transfer_failure(*board_, transfer_id, kDownloadFolderStalled);
  }

  rt::Task<void> on_offer(const OfferDownload& m) {
    const std::string shown = display_name(m.filename);
    if (!abilities_.file_download) {
      send(Reject{m.transfer_id, "no-ability"});
      push_notice(*board_, "download " + shown + " denied \u2014 no ability");
      co_return;
    }
    if (m.size > kTransferUiCap) {
      send(Reject{m.transfer_id, "over-ui-cap:" + std::to_string(m.size) + ">" + std::to_string(kTransferUiCap)});
      push_notice(*board_, "download " + shown + " rejected \u2014 " + std::to_string(m.size) + " bytes over " +
                               std::to_string(kTransferUiCap) + "-byte UI cap");
      co_return;
    }
    table_.erase(m.transfer_id);  // a repeated id replaces the download; its file goes
    if (table_.size() >= options_.max_open_downloads) {
      send(Reject{m.transfer_id, "too-many-active"});
      push_notice(*board_, "download " + shown + " rejected \u2014 too many downloads in progress");
      co_return;
    }
    TransferRecord rec;
    rec.transfer_id = m.transfer_id;
    rec.filename = m.filename;
    rec.sha256 = m.sha256;
    rec.size = m.size;
    rec.direction = TransferDirection::Download;
    insert_transfer(*board_, std::move(rec));
    push_audit_line(*board_, "download: PASS offer accepted id=" + m.transfer_id + " size=" + std::to_string(m.size));

    const fs::path dir = resolve_downloads_dir(*board_);
    std::optional<Prepared> done = co_await on_blocking_pool<Prepared>(
        runtime_, options_.disk_limit, [dir] { return prepare_download_file(dir); },
        Prepared{nullptr, "connection closed"});
    if (!done) {
      give_up_stalled(m.transfer_id, Reject{m.transfer_id, "write-failed"});
      co_return;
    }
    Prepared prepared = std::move(*done);
    if (!prepared.file) {
      record_transfer_failure(*board_, m.transfer_id, prepared.error);
      send(Reject{m.transfer_id, "write-failed"});
      co_return;
    }
    IncomingDownload d;
    d.sha256 = m.sha256;
    d.filename = m.filename;
    d.size = m.size;
    d.file = std::move(prepared.file);
    table_[m.transfer_id] = std::move(d);
    download_accepted({{"size", m.size}, {"open", static_cast<std::uint64_t>(table_.size())}});
    send(Accept{m.transfer_id});
  }

  rt::Task<void> on_chunk(const Chunk& m) {
    auto it = table_.find(m.transfer_id);
    if (it == table_.end()) co_return;
    IncomingDownload& d = it->second;
    if (m.data.size() > d.size - d.received) {
      send(Complete{m.transfer_id, false, "over-declared-size"});
      table_.erase(it);  // its temporary file goes before the record says failed
      record_transfer_failure(*board_, m.transfer_id, "over-declared-size");
      co_return;
    }
    auto file = d.file;
    auto data = std::make_shared<std::vector<std::uint8_t>>(m.data);
    std::optional<std::string> written = co_await on_blocking_pool<std::string>(
        runtime_, options_.disk_limit,
        [file, data] {
          std::string e = write_all(file->fd, *data);
          if (e.empty()) file->hasher.update(*data);
          return e;
        },
        std::string("connection closed"));
    it = table_.find(m.transfer_id);
    if (it == table_.end()) co_return;
    if (!written) {
      file->abandoned.store(true);
      table_.erase(it);
      file.reset();
      give_up_stalled(m.transfer_id, Complete{m.transfer_id, false, "write-failed"});
      co_return;
    }
    const std::string& err = *written;
    if (!err.empty()) {
      send(Complete{m.transfer_id, false, "write-failed"});
      table_.erase(it);
      file.reset();
      record_transfer_failure(*board_, m.transfer_id, "write destination failed: " + err);
      co_return;
    }
    it->second.received += m.data.size();
    const std::uint64_t held = it->second.received;
    {
      std::lock_guard<std::mutex> lock(board_->mutex);
      if (TransferRecord* r = find_transfer(board_->board.transfers, m.transfer_id)) {
        r->bytes_done = held;
        if (r->status.state == TransferState::Pending) r->status = TransferStatus::active();
      }
    }
    announce_board_change(*board_);  // the drawer's bar moves with the bytes
    send(Ack{m.transfer_id, m.seq});
    push_audit_line(*board_, "download: PASS ack sent id=" + m.transfer_id + " seq=" + std::to_string(m.seq));
  }

  rt::Task<void> on_complete(const Complete& m) {
    auto it = table_.find(m.transfer_id);
    if (it == table_.end()) {
      if (!m.success && m.reason) record_transfer_failure(*board_, m.transfer_id, *m.reason);
      co_return;
    }
    IncomingDownload d = std::move(it->second);
    table_.erase(it);
    if (!m.success) {
      d.file.reset();
      record_transfer_failure(*board_, m.transfer_id, m.reason ? *m.reason : std::string("server-aborted"));
      co_return;
    }
    auto file = d.file;
    const std::string digest = d.sha256;
    const std::string name = d.filename;
    std::optional<Saved> finished = co_await on_blocking_pool<Saved>(
        runtime_, options_.disk_limit, [file, digest, name] { return finish_download(file, digest, name); },
        Saved{true, {}, "connection closed"});
    if (!finished) {
      file->abandoned.store(true);
      d.file.reset();
      file.reset();
      give_up_stalled(m.transfer_id, std::nullopt);
      co_return;
    }
    const Saved& saved = *finished;
    d.file.reset();
    file.reset();  // an unsaved temporary file goes now, off the lock
    if (!saved.digest_ok) {
      record_transfer_failure(*board_, m.transfer_id, "sha256 mismatch");
      co_return;
    }
    if (!saved.error.empty()) {
      record_transfer_failure(*board_, m.transfer_id, saved.error);
      co_return;
    }
    {
      std::lock_guard<std::mutex> lock(board_->mutex);
      if (TransferRecord* r = find_transfer(board_->board.transfers, m.transfer_id)) {
        r->bytes_done = r->size;
        r->status = TransferStatus::done();
        r->local_path = saved.path;
      }
      push_notice_locked(*board_, "downloaded " + display_name(d.filename));
    }
    announce_board_change(*board_);
    push_audit_line(*board_, "download: PASS saved id=" + m.transfer_id + " bytes=" + std::to_string(d.received) +
                                 " filename_len=" + std::to_string(scalar_count(d.filename)) + " path=redacted");
    download_saved({{"bytes", d.received}});
  }

  rt::RuntimeHandle runtime_;
  std::shared_ptr<SharedTransferBoard> board_;
  rt::Sender<MuxPayload> out_;
  Abilities abilities_;
  InboundFileOptions options_;
  std::map<std::string, IncomingDownload> table_;
};

}  // namespace

fs::path resolve_downloads_dir(SharedTransferBoard& board) {
  {
    std::lock_guard<std::mutex> lock(board.mutex);
    if (board.board.downloads_dir) return *board.board.downloads_dir;
  }
  std::error_code ec;
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg != nullptr && valid_utf8(xdg)) {
    if (*xdg != '\0') return fs::path(xdg);
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && valid_utf8(home)) return fs::path(home) / "Downloads";
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

Result<fs::path, std::string> claim_download_path(const fs::path& dir, std::string_view offered) {
  const std::string base = safe_download_name(offered);
  const auto [stem, ext] = split_stem_ext(base);
  auto try_create = [](const fs::path& p) -> int {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    return errno;
  };
  for (unsigned i = 0; i <= 1023; ++i) {
    const fs::path candidate = dir / (i == 0 ? base : numbered_name(stem, ext, i));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;  // taken, even by a dangling link
    const int e = try_create(candidate);
    if (e == 0) return candidate;
    if (e == EEXIST || e == ELOOP) continue;  // lost a race: next name
    return Err{os_text(e)};
  }
  const fs::path last = dir / (base + "." + std::to_string(unix_micros_now()));
  const int e = try_create(last);
  if (e != 0) return Err{os_text(e)};
  return last;
}

std::size_t sweep_download_leftovers(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::size_t removed = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    if (!is_download_temp_name(e->d_name)) continue;
    // Opened without following a link and without blocking on a FIFO; checked on the
    // descriptor, so what is checked is what is locked.
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me;
    // A client still writing the file holds its lock.
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now {};
      // Removed only while the name still stands for the file checked.
      if (::fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
          ::unlinkat(dfd, e->d_name, 0) == 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

std::optional<fs::path> existing_downloads_dir(const std::optional<std::string>& persisted) {
  std::error_code ec;
  if (!persisted || fs::symlink_status(*persisted, ec).type() != fs::file_type::directory) return std::nullopt;
  return fs::path(*persisted);
}

std::size_t sweep_leftover_downloads(const std::optional<std::string>& persisted_dir) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  if (auto persisted = existing_downloads_dir(persisted_dir)) dirs.push_back(std::move(*persisted));
  SharedTransferBoard defaults;
  dirs.push_back(resolve_downloads_dir(defaults));
  if (dirs.size() == 2 && fs::equivalent(dirs[0], dirs[1], ec)) dirs.pop_back();
  std::size_t removed = 0;
  for (const auto& dir : dirs) removed += sweep_download_leftovers(dir);
  if (removed > 0) log::info(kTarget, "removed leftover partial downloads", {{"count", static_cast<std::uint64_t>(removed)}});
  return removed;
}

rt::Task<void> inbound_file_handler(rt::RuntimeHandle runtime, std::shared_ptr<SharedTransferBoard> board,
                                    rt::Sender<MuxPayload> outbound, Abilities abilities,
                                    rt::Receiver<MuxPayload> inbound, InboundFileOptions options) {
  Handler handler(std::move(runtime), std::move(board), std::move(outbound), abilities, options);
  try {
    while (auto payload = co_await inbound.recv()) co_await handler.handle(*payload);
  } catch (...) {
    handler.end();
    throw;
  }
  handler.end();
}

void start_inbound_file_handler(rt::RuntimeHandle runtime, std::shared_ptr<SharedTransferBoard> board,
                                rt::Sender<MuxPayload> outbound, Abilities abilities, rt::Receiver<MuxPayload> inbound,
                                InboundFileOptions options) {
  rt::RuntimeHandle rt_copy = runtime;
  (void)rt::spawn(rt_copy,
                  inbound_file_handler(std::move(runtime), std::move(board), std::move(outbound), abilities,
                                       std::move(inbound), options),
                  "inbound_file_handler");
}

}  // namespace qm::native
