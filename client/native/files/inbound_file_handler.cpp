#include "client/native/files/inbound_file_handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/files/file_msg.hpp"
#include "client/core/files/file_names.hpp"
#include "client/core/files/sha256.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/native/files/disk_lane.hpp"

namespace qm::native {

namespace {

namespace asio = boost::asio;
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

// How much of one download may wait in memory while its folder has not yet taken what
// came before, and how much all downloads together may; past either the handler takes
// no more messages until the folder takes some (the workspace is then slowed by TCP). A
// workspace that waits for the acks keeps a few 64 KiB chunks in flight, far below both.
// The chunks waiting for one download go to the disk together, up to kWriteBatch a step:
// one hand-off to the lane per batch rather than per chunk.
constexpr std::size_t kHeldPerDownload = std::size_t{4} << 20;
constexpr std::size_t kHeldTotal = std::size_t{32} << 20;
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;
// How often a handler held for room, or a step waiting for a thread, looks again whether
// the folder stopped.
constexpr std::chrono::milliseconds kStallCheck{50};

log::RateLimited folder_stalled(log::Level::Warn, kTarget, "download given up: the download folder stopped taking data");

// The temporary file of one download; closed and removed unless it was moved into place.
struct DownloadFile {
  int fd = -1;
  fs::path temp;  // emptied once the file has left this name
  fs::path dir;
  dev_t dev = 0;
  ino_t ino = 0;
  Sha256 hasher;
  ~DownloadFile() {
    if (fd >= 0) ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
  }
  // Whether the file is kept or its download given up is decided once, by whichever of
  // the step moving it into place and the handler that stopped waiting for that step
  // comes first, so the drawer and the folder always agree.
  bool abandon() {
    int open = kOpen;
    return fate_.compare_exchange_strong(open, kAbandoned) || open == kAbandoned;
  }
  bool keep() {
    int open = kOpen;
    return fate_.compare_exchange_strong(open, kKept);
  }
  bool abandoned() const { return fate_.load() == kAbandoned; }

 private:
  static constexpr int kOpen = 0, kKept = 1, kAbandoned = 2;
  std::atomic<int> fate_{kOpen};
};

// What a step on the lane gives back; the lane's thread drops it there when the handler
// stopped waiting.
template <typename R>
struct StepSlot {
  std::mutex mutex;
  std::optional<R> value;
  bool abandoned = false;
};

// Runs `f` on the disk lane for `folder` and gives its result. Nothing comes back when the
// folder is stalled (`f` never runs) or when `f` has not returned within `limit` and
// `give_up()` says so: a step not yet begun is taken back, a running one goes on, and
// whatever it gives goes when it returns. When `give_up()` says no (the step is past the
// point where it could be given up), its result is awaited. A release is never taken
// back: it waits for the folder, however long, for the file it holds to go.
//
// A step's work may be dropped here when it is taken back, so it must never hold the last
// reference to a download's file (the download holds it until its release).
template <typename R, typename F, typename G>
rt::Task<std::optional<R>> on_lane(const std::string& folder, DiskLane::Kind kind, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds quiet, F f, R fallback, G give_up) {
  auto slot = std::make_shared<StepSlot<R>>();
  auto bell = rt::make_channel<bool>(1);
  auto fn = std::make_shared<F>(std::move(f));
  auto job = DiskLane::shared().submit(
      folder, kind,
      [slot, fn] {
        R r = (*fn)();
        std::optional<R> dropped;
        {
          std::lock_guard<std::mutex> lock(slot->mutex);
          (slot->abandoned ? dropped : slot->value).emplace(std::move(r));
        }
        dropped.reset();
      },
      quiet, [rung = bell.first] { (void)rung.try_send(true); });
  bell.first.reset();
  if (!job) co_return std::nullopt;
  // A step still waiting for a thread when its folder stops is taken back then, not at
  // the limit: the threads it waits behind may never come back.
  const auto deadline = rt::SteadyClock::now() + limit;
  bool answered = false;
  while (!answered && rt::SteadyClock::now() < deadline) {
    const auto slice = std::min<rt::Duration>(deadline - rt::SteadyClock::now(), kStallCheck);
    answered = (co_await rt::with_timeout(slice, bell.second.recv())).ok();
    if (!answered && kind == DiskLane::Kind::Step && DiskLane::shared().withdraw_if_stalled(job, quiet)) {
      co_return std::nullopt;
    }
  }
  if (!answered) {
    if (kind == DiskLane::Kind::Release || give_up()) {
      std::function<void()> unrun;
      if (kind == DiskLane::Kind::Step) {
        unrun = DiskLane::shared().withdraw(job);
        if (!unrun) DiskLane::shared().abandon(job);
      }
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->abandoned = true;
      if (!slot->value) co_return std::nullopt;
    } else {
      (void)co_await bell.second.recv();
    }
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!slot->value) co_return std::optional<R>(std::move(fallback));
  co_return std::move(*slot->value);
}

constexpr auto kAlwaysGiveUp = [] { return true; };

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
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    p.file->dev = st.st_dev;
    p.file->ino = st.st_ino;
  }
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
  const int closed = ::close(file->fd);
  const int close_error = errno;
  file->fd = -1;
  if (closed != 0) {
    s.error = "write destination failed: " + os_text(close_error);
    return s;
  }
  if (file->abandoned()) {
    s.error = std::string(kDownloadFolderStalled);
    return s;
  }
  auto claimed = claim_download_path(file->dir, offered_name);
  if (!claimed.ok()) {
    s.error = "write destination failed: " + claimed.error();
    return s;
  }
  const fs::path& target = claimed.value();
  if (file->abandoned()) {
    ::unlink(target.c_str());
    s.error = std::string(kDownloadFolderStalled);
    return s;
  }
  // Replaces only the empty file just created for it.
  if (::rename(file->temp.c_str(), target.c_str()) != 0) {
    s.error = "write destination failed: " + os_text(errno);
    ::unlink(target.c_str());
    return s;
  }
  file->temp.clear();
  if (!file->keep()) {
    // Given up while the rename ran: the download failed, so nothing of it may stand
    // under the name. Removed only while the name still stands for this very file.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && st.st_dev == file->dev && st.st_ino == file->ino) {
      ::unlink(target.c_str());
    }
    s.error = std::string(kDownloadFolderStalled);
    return s;
  }
  s.path = target;
  return s;
}

// The steps on the disk of one download, run one at a time in arrival order.
struct CreateStep {};
// Chunks that waited together: written in one step, then acknowledged each.
struct WriteStep {
  std::vector<std::uint32_t> seqs;
  std::vector<std::uint8_t> data;
};
struct FinishStep {};
// The last step of every download: its file goes (on the lane, so a folder that hangs
// never holds the handler), then `then` runs.
struct ReleaseStep {
  std::function<void()> then;
};
using DiskStep = std::variant<CreateStep, WriteStep, FinishStep, ReleaseStep>;

// A download between its offer and its end. Touched only on the handler's strand.
struct Download {
  std::string id;
  std::string sha256;
  std::string filename;
  std::uint64_t size = 0;
  std::size_t record = 0;     // its own record's place on the board (insert_transfer)
  fs::path dir;               // the folder it goes to
  std::string folder;         // the same, as the lane knows it
  std::uint64_t taken = 0;    // bytes of the chunks taken
  std::uint64_t written = 0;  // of those, the bytes the folder took
  std::size_t held = 0;       // taken and not yet written
  std::shared_ptr<DownloadFile> file;  // once created
  std::deque<DiskStep> steps;
  bool running = false;     // a task is running the steps
  bool completing = false;  // the workspace's completion came: only the save is left
  bool ended = false;       // no more steps but the release, no more answers or board changes
  rt::JoinHandle<void> runner;
};

// The handler's state; it and the tasks running the downloads' steps share one strand,
// so none of it needs a lock. A step on the disk runs on the disk lane while the handler
// goes on taking messages.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(rt::RuntimeHandle runtime, rt::Strand strand, std::shared_ptr<SharedTransferBoard> board,
          rt::Sender<MuxPayload> outbound, Abilities abilities, InboundFileOptions options)
      : runtime_(std::move(runtime)),
        strand_(std::move(strand)),
        board_(std::move(board)),
        out_(std::move(outbound)),
        abilities_(abilities),
        options_(options) {
    auto progress = rt::make_channel<bool>(1);
    progress_tx_ = std::move(progress.first);
    progress_rx_ = std::move(progress.second);
  }

  rt::Task<void> handle(FileMsg m) {
    if (auto* up = std::get_if<OfferUpload>(&m)) {
      (void)co_await send(Reject{up->transfer_id, "wrong-direction"});
    } else if (auto* offer = std::get_if<OfferDownload>(&m)) {
      co_await on_offer(*offer);
    } else if (auto* chunk = std::get_if<Chunk>(&m)) {
      co_await on_chunk(std::move(*chunk));
    } else if (auto* complete = std::get_if<Complete>(&m)) {
      on_complete(*complete);
    } else if (auto* accept = std::get_if<Accept>(&m)) {
      push_audit_line(*board_, "channel4: PASS accept received id=" + accept->transfer_id);
      {
        std::lock_guard<std::mutex> lock(board_->mutex);
        if (TransferRecord* r = find_transfer(board_->board.transfers, accept->transfer_id)) {
          if (r->status.state == TransferState::Pending) r->status = TransferStatus::active();
        }
      }
      announce_board_change(*board_);
    } else if (auto* reject = std::get_if<Reject>(&m)) {
      push_audit_line(*board_,
                      "channel4: FAIL reject received id=" + reject->transfer_id + " reason=" + display_name(reject->reason));
      record_transfer_failure(*board_, reject->transfer_id, reject->reason);
    } else if (auto* ack = std::get_if<Ack>(&m)) {
      push_audit_line(*board_, "channel4: PASS ack received id=" + ack->transfer_id + " seq=" + std::to_string(ack->seq));
    }
  }

  // No more messages come: downloads the workspace completed are saved (each step still
  // bounded by the limit), the others go, and every transfer still in flight is marked
  // as cut off (the session's end watcher may come first).
  rt::Task<void> finish_up() {
    for (auto& d : open_downloads()) end_download(d, {});
    for (auto saving = saving_; auto& d : saving) co_await d->runner.wait();
    (void)end_transfers_in_flight(*board_);
  }

  // The handler is cancelled: whatever is open goes.
  void end() {
    for (auto& d : open_downloads()) end_download(d, {});
    for (auto saving = saving_; auto& d : saving) end_download(d, {});
    (void)end_transfers_in_flight(*board_);
  }

 private:
  // Waits for room in the outbound queue: an answer is never dropped while the session
  // lasts (a workspace that stops reading stops being read; the link's own limits end a
  // dead link). False once the queue is closed.
  rt::Task<bool> send(const FileMsg& msg) {
    auto sent = co_await out_.send(serialize_file_msg(msg));
    co_return sent.ok();
  }

  std::vector<std::shared_ptr<Download>> open_downloads() const {
    std::vector<std::shared_ptr<Download>> all;
    for (const auto& [id, d] : downloads_) all.push_back(d);
    return all;
  }

  // A download's changes go to its own record, which a newer offer of the same id does
  // not take over.
  template <typename F>
  void update_record(const Download& d, F f) {
    {
      std::lock_guard<std::mutex> lock(board_->mutex);
      if (TransferRecord* r = transfer_at(board_->board.transfers, d.record, d.id)) f(*r);
    }
    announce_board_change(*board_);
  }
  std::function<void()> fail_later(const Download& d, std::string reason) {
    return [board = board_, place = d.record, id = d.id, reason = std::move(reason)] {
      record_transfer_failure_at(*board, place, id, reason);
    };
  }

  // Queues a step on the disk, starting the download's runner when none runs.
  void queue(const std::shared_ptr<Download>& d, DiskStep step) {
    d->steps.push_back(std::move(step));
    if (d->running) return;
    d->running = true;
    d->runner = rt::spawn_on(
        runtime_, strand_, [self = shared_from_this(), d] { return self->run_steps(d); }, "download_disk");
  }

  // The download ends (failed, saved, dropped or replaced): its steps still queued are
  // dropped, and its file goes once the step running now has returned or been given up;
  // `then` runs after that, so a failure is told only once the temporary file is gone.
  void end_download(const std::shared_ptr<Download>& d, std::function<void()> then) {
    if (d->ended) return;
    d->ended = true;
    if (d->file) (void)d->file->abandon();
    held_total_ -= d->held;
    d->held = 0;
    d->steps.clear();
    if (auto it = downloads_.find(d->id); it != downloads_.end() && it->second == d) downloads_.erase(it);
    std::erase(saving_, d);
    queue(d, ReleaseStep{std::move(then)});
  }

  // The folder did not take a step within the limit, or stopped while the handler waited
  // for room: the download fails at once with a cause the user can act on, and the
  // workspace hears of it (`tell`) so it stops sending.
  rt::Task<void> give_up_stalled(std::shared_ptr<Download> d, std::optional<FileMsg> tell) {
    folder_stalled({{"limit_ms", static_cast<std::uint64_t>(options_.disk_limit.count())},
                    {"hold_ms", static_cast<std::uint64_t>(options_.stall_hold.count())}});
    record_transfer_failure_at(*board_, d->record, d->id, kDownloadFolderStalled);
    end_download(d, {});
    if (tell) (void)co_await send(*tell);
  }

  rt::Task<void> on_offer(const OfferDownload& m) {
    const std::string shown = display_name(m.filename);
    if (!abilities_.file_download) {
      (void)co_await send(Reject{m.transfer_id, "no-ability"});
      push_notice(*board_, "download " + shown + " denied \u2014 no ability");
      co_return;
    }
    if (m.size > kTransferUiCap) {
      (void)co_await send(
          Reject{m.transfer_id, "over-ui-cap:" + std::to_string(m.size) + ">" + std::to_string(kTransferUiCap)});
      push_notice(*board_, "download " + shown + " rejected \u2014 " + std::to_string(m.size) + " bytes over " +
                               std::to_string(kTransferUiCap) + "-byte UI cap");
      co_return;
    }
    // A repeated id replaces a download still arriving; its bytes and file go and its
    // record says why. One the workspace already completed is saved all the same.
    if (auto it = downloads_.find(m.transfer_id); it != downloads_.end()) {
      const std::shared_ptr<Download> old = it->second;
      end_download(old, fail_later(*old, "duplicate-transfer-id"));
    }
    if (downloads_.size() >= options_.max_open_downloads) {
      (void)co_await send(Reject{m.transfer_id, "too-many-active"});
      push_notice(*board_, "download " + shown + " rejected \u2014 too many downloads in progress");
      co_return;
    }
    TransferRecord rec;
    rec.transfer_id = m.transfer_id;
    rec.filename = m.filename;
    rec.sha256 = m.sha256;
    rec.size = m.size;
    rec.direction = TransferDirection::Download;
    auto d = std::make_shared<Download>();
    d->record = insert_transfer(*board_, std::move(rec));
    push_audit_line(*board_, "download: PASS offer accepted id=" + m.transfer_id + " size=" + std::to_string(m.size));
    d->id = m.transfer_id;
    d->sha256 = m.sha256;
    d->filename = m.filename;
    d->size = m.size;
    d->dir = resolve_downloads_dir(*board_);
    d->folder = d->dir.lexically_normal().string();
    downloads_[m.transfer_id] = d;
    queue(d, CreateStep{});
  }

  rt::Task<void> on_chunk(Chunk m) {
    auto it = downloads_.find(m.transfer_id);
    if (it == downloads_.end()) co_return;
    const std::shared_ptr<Download> d = it->second;
    const std::size_t n = m.data.size();
    if (n > d->size - d->taken) {
      end_download(d, fail_later(*d, "over-declared-size"));
      (void)co_await send(Complete{m.transfer_id, false, "over-declared-size"});
      co_return;
    }
    d->taken += n;
    d->held += n;
    held_total_ += n;
    WriteStep* batch = d->steps.empty() ? nullptr : std::get_if<WriteStep>(&d->steps.back());
    if (batch != nullptr && batch->data.size() + n <= kWriteBatch) {
      batch->data.insert(batch->data.end(), m.data.begin(), m.data.end());
      batch->seqs.push_back(m.seq);
    } else {
      WriteStep step;
      step.seqs.push_back(m.seq);
      step.data = std::move(m.data);
      if (n < kWriteBatch) step.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBatch, d->size)));
      queue(d, std::move(step));
    }
    co_await wait_for_room(d);
  }

  // Past the bounds the handler takes no more messages until the folder has taken some of
  // this download, so a workspace that does not wait for the acks is slowed by TCP to the
  // folder's pace. While the folder answers (any step of it returns) the handler waits;
  // once the folder has stopped, the download fails and the handler goes on.
  rt::Task<void> wait_for_room(std::shared_ptr<Download> d) {
    while (!d->ended && (d->held > kHeldPerDownload || (held_total_ > kHeldTotal && d->held > 0))) {
      if (DiskLane::shared().stalled(d->folder, options_.stall_hold)) {
        co_await give_up_stalled(d, Complete{d->id, false, "write-failed"});
        co_return;
      }
      (void)co_await rt::with_timeout(kStallCheck, progress_rx_.recv());
    }
  }

  void on_complete(const Complete& m) {
    auto it = downloads_.find(m.transfer_id);
    if (it == downloads_.end()) {
      if (!m.success && m.reason) record_transfer_failure(*board_, m.transfer_id, *m.reason);
      return;
    }
    const std::shared_ptr<Download> d = it->second;
    if (!m.success) {
      end_download(d, fail_later(*d, m.reason.value_or("server-aborted")));
      return;
    }
    // Only the save is left; it goes on whatever comes later under the same id.
    d->completing = true;
    downloads_.erase(it);
    saving_.push_back(d);
    queue(d, FinishStep{});
  }

  rt::Task<void> run_steps(std::shared_ptr<Download> d) {
    while (!d->steps.empty()) {
      DiskStep step = std::move(d->steps.front());
      d->steps.pop_front();
      if (std::holds_alternative<CreateStep>(step)) {
        co_await create_file(d);
      } else if (auto* write = std::get_if<WriteStep>(&step)) {
        co_await write_chunks(d, std::move(*write));
      } else if (std::holds_alternative<FinishStep>(step)) {
        co_await save(d);
      } else {
        co_await release(d, std::move(std::get<ReleaseStep>(step).then));
      }
      (void)progress_tx_.try_send(true);  // a handler waiting for room looks again
    }
    d->running = false;
  }

  template <typename R, typename F, typename G = decltype(kAlwaysGiveUp)>
  rt::Task<std::optional<R>> step(const Download& d, F f, R fallback, G give_up = kAlwaysGiveUp) {
    return on_lane<R>(d.folder, DiskLane::Kind::Step, options_.disk_limit, options_.stall_hold, std::move(f),
                      std::move(fallback), std::move(give_up));
  }

  rt::Task<void> create_file(std::shared_ptr<Download> d) {
    std::optional<Prepared> done =
        co_await step<Prepared>(*d, [dir = d->dir] { return prepare_download_file(dir); }, Prepared{nullptr, "connection closed"});
    if (done && done->file) d->file = std::move(done->file);  // goes with the download's release
    if (d->ended) co_return;
    if (!done) {
      co_await give_up_stalled(d, Reject{d->id, "write-failed"});
      co_return;
    }
    if (!d->file) {
      end_download(d, fail_later(*d, done->error));
      (void)co_await send(Reject{d->id, "write-failed"});
      co_return;
    }
    download_accepted({{"size", d->size}, {"open", static_cast<std::uint64_t>(downloads_.size())}});
    // Unanswered, the download would hold its file for nothing: the session is ending.
    if (!co_await send(Accept{d->id})) end_download(d, {});
  }

  rt::Task<void> write_chunks(std::shared_ptr<Download> d, WriteStep batch) {
    auto file = d->file;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(batch.data));
    std::optional<std::string> written = co_await step<std::string>(
        *d,
        [file, bytes] {
          std::string e = write_all(file->fd, *bytes);
          if (e.empty()) file->hasher.update(*bytes);
          return e;
        },
        std::string("connection closed"));
    file.reset();
    if (d->ended) co_return;
    d->held -= bytes->size();
    held_total_ -= bytes->size();
    if (!written) {
      co_await give_up_stalled(d, Complete{d->id, false, "write-failed"});
      co_return;
    }
    if (!written->empty()) {
      end_download(d, fail_later(*d, "write destination failed: " + *written));
      (void)co_await send(Complete{d->id, false, "write-failed"});
      co_return;
    }
    d->written += bytes->size();
    update_record(*d, [&](TransferRecord& r) {  // the drawer's bar moves with the bytes
      r.bytes_done = d->written;
      if (r.status.state == TransferState::Pending) r.status = TransferStatus::active();
    });
    for (std::uint32_t seq : batch.seqs) {
      if (!co_await send(Ack{d->id, seq})) co_return;
      push_audit_line(*board_, "download: PASS ack sent id=" + d->id + " seq=" + std::to_string(seq));
    }
  }

  rt::Task<void> save(std::shared_ptr<Download> d) {
    auto file = d->file;
    std::optional<Saved> finished = co_await step<Saved>(
        *d, [file, digest = d->sha256, name = d->filename] { return finish_download(file, digest, name); },
        Saved{true, {}, "connection closed"}, [file] { return file->abandon(); });
    file.reset();
    if (d->ended) co_return;
    if (!finished) {
      co_await give_up_stalled(d, std::nullopt);
      co_return;
    }
    const Saved& saved = *finished;
    if (!saved.digest_ok || !saved.error.empty()) {
      end_download(d, fail_later(*d, saved.digest_ok ? saved.error : "sha256 mismatch"));
      co_return;
    }
    update_record(*d, [&](TransferRecord& r) {
      r.bytes_done = r.size;
      r.status = TransferStatus::done();
      r.local_path = saved.path;
    });
    push_notice(*board_, "downloaded " + display_name(d->filename));
    push_audit_line(*board_, "download: PASS saved id=" + d->id + " bytes=" + std::to_string(d->written) +
                                 " filename_len=" + std::to_string(scalar_count(d->filename)) + " path=redacted");
    download_saved({{"bytes", d->written}});
    end_download(d, {});
  }

  rt::Task<void> release(std::shared_ptr<Download> d, std::function<void()> then) {
    if (d->file) {
      (void)co_await on_lane<bool>(
          d->folder, DiskLane::Kind::Release, options_.disk_limit, options_.stall_hold,
          [file = std::move(d->file)]() mutable {
            file.reset();
            return true;
          },
          true, kAlwaysGiveUp);
    }
    if (then) then();
  }

  rt::RuntimeHandle runtime_;
  rt::Strand strand_;
  std::shared_ptr<SharedTransferBoard> board_;
  rt::Sender<MuxPayload> out_;
  Abilities abilities_;
  InboundFileOptions options_;
  std::map<std::string, std::shared_ptr<Download>> downloads_;  // still arriving
  std::vector<std::shared_ptr<Download>> saving_;              // completed by the workspace, being saved
  std::size_t held_total_ = 0;
  // Rung when a step returns, for a handler waiting for room.
  rt::Sender<bool> progress_tx_;
  rt::Receiver<bool> progress_rx_;
};

// Lets what waits on the handler's strand run (steps that returned send their accepts and
// acks) before the next message is taken, however many are queued.
rt::Task<void> let_steps_run() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Reading a chunk's text is most of a download's work: it is done here, beside the
// handler, so the next chunk is read while the handler files the last.
rt::Task<void> inbound_file_reader(rt::Receiver<MuxPayload> inbound, rt::Sender<FileMsg> read) {
  while (auto payload = co_await inbound.recv()) {
    auto msg = deserialize_file_msg(*payload);
    payload.reset();
    if (!msg.ok()) {
      bad_envelope({{"error", redacted_reader_error(msg.error().text())}});
      continue;
    }
    if (!(co_await read.send(std::move(*msg))).ok()) co_return;  // the handler has ended
  }
}

rt::Task<void> inbound_file_handler(std::shared_ptr<Handler> handler, rt::Receiver<FileMsg> read) {
  try {
    while (auto msg = co_await read.recv()) {
      co_await handler->handle(std::move(*msg));
      co_await let_steps_run();
    }
    co_await handler->finish_up();
  } catch (...) {
    handler->end();
    throw;
  }
}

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

void start_inbound_file_handler(rt::RuntimeHandle runtime, std::shared_ptr<SharedTransferBoard> board,
                                rt::Sender<MuxPayload> outbound, Abilities abilities, rt::Receiver<MuxPayload> inbound,
                                InboundFileOptions options) {
  if (!runtime.core()) return;
  const rt::Strand strand = rt::make_strand(runtime);
  auto handler = std::make_shared<Handler>(runtime, strand, std::move(board), std::move(outbound), abilities, options);
  auto [read_tx, read_rx] = rt::make_channel<FileMsg>(kInboundReadAhead);
  (void)rt::spawn_on(runtime, rt::make_strand(runtime), inbound_file_reader(std::move(inbound), std::move(read_tx)),
                     "inbound_file_reader");
  (void)rt::spawn_on(runtime, strand, inbound_file_handler(std::move(handler), std::move(read_rx)),
                     "inbound_file_handler");
}

}  // namespace qm::native
