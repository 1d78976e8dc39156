// Serves a flat folder of in-memory files through FUSE, in which create, write, rename, close and
// fsync can each be held until the test lets them go on. The constructor mounts it and runs the
// FUSE loop on its own thread; the callbacks reach the shared State through FUSE's private data
// and work on it under its mutex. The condition variable `changed` serves both directions: it
// wakes held callbacks on release or closing, and wakes wait_until() when a callback has changed
// something. FUSE_USE_VERSION has to be defined before fuse.h is included, as it selects the API.
#define FUSE_USE_VERSION 31
#include "client/native/testing/stalling_folder.hpp"

#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qm::native::test {

namespace {

using State = StallingFolder::State;
using File = StallingFolder::File;

// Valid only inside a FUSE callback, where the context is set.
State& state() { return *static_cast<State*>(fuse_get_context()->private_data); }

// Only files straight in the folder: "/name" gives "name", anything deeper nothing.
bool name_of(const char* path, std::string& out) {
  // The root "/" is refused as well, so callbacks that serve it test for it first.
  if (path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/') != nullptr) return false;
  out = path + 1;
  return true;
}

// Runs `f(file, state)` on the file at `path` under the lock; -ENOENT when there is none.
template <typename F>
int with_file(const char* path, F f) {
  std::string name;
  if (!name_of(path, name)) return -ENOENT;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.files.find(name);
  if (it == s.files.end()) return -ENOENT;
  // `f` runs with the mutex held, so it must not lock it again or wait.
  return f(it->second, s);
}

// Waits while `step` is stalled (with the lock held by `lock`).
void wait_if_stalled(State& s, std::unique_lock<std::mutex>& lock, StallingFolder::Step step) {
  // Once the folder is closing nothing is held any more, or the loop could not end.
  if ((s.stalled & step) == 0 || s.closing) return;
  const bool fsync = step == StallingFolder::kFsync;
  ++s.waiting;
  ++s.ever_waited;
  if (fsync) ++s.fsyncs_waiting;
  // Tells wait_until() that the counters have changed, so a test can wait for a step to be held.
  s.changed.notify_all();
  // The wait gives up the mutex, so files may come and go meanwhile: callers look theirs up after
  // this call, not before.
  s.changed.wait(lock, [&] { return (s.stalled & step) == 0 || s.closing; });
  --s.waiting;
  if (fsync) --s.fsyncs_waiting;
}

void* on_init(fuse_conn_info*, fuse_config* cfg) {
  // Every look goes to the filesystem, so what the test changes shows at once.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Bypasses the kernel's page cache, so a program's write reaches on_write() during its own write
  // call and not at some later write-back.
  cfg->direct_io = 1;
  // What init returns becomes the private data of later callbacks; returning anything else would
  // break state().
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  return with_file(path, [st](File& file, State&) {
    st->st_mode = S_IFREG | file.mode;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(file.data.size());
    return 0;
  });
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Offset 0 for the entries means the listing is given whole in one call, so the offset argument
  // is not needed.
  for (const auto& [name, file] : s.files) fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info*) {
  std::string name;
  if (!name_of(path, name)) return -EACCES;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  wait_if_stalled(s, lock, StallingFolder::kCreate);
  // Inserted after the stall, so a held create does not show in the folder yet. An existing file
  // is left untouched.
  auto [it, fresh] = s.files.try_emplace(name);
  if (!fresh) return -EEXIST;
  // Keeps the permission bits alone, 0100644 becoming 0644; on_getattr() adds the file type.
  it->second.mode = mode & 07777;
  s.changed.notify_all();
  return 0;
}

int on_open(const char* path, fuse_file_info*) {
  // No handle is stored: later calls find the file by its path.
  return with_file(path, [](File&, State&) { return 0; });
}

int on_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
  std::string name;
  if (!name_of(path, name)) return -ENOENT;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  wait_if_stalled(s, lock, StallingFolder::kWrite);
  if (s.write_delay.count() > 0 && !s.closing) {
    // Slow, not stopped: the folder answers everything else meanwhile.
    const auto delay = s.write_delay;
    // Sleeping with the mutex held would block the other callbacks and the test's own calls.
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  // Counted once the stall and the delay are over, and even if the file has gone by then.
  ++s.writes;
  auto it = s.files.find(name);
  if (it == s.files.end()) return -ENOENT;
  auto& bytes = it->second.data;
  const std::size_t end = static_cast<std::size_t>(offset) + size;
  // A write past the end fills the gap with zeros: 5 bytes at offset 10 of a 4-byte file make it
  // 15 long, with bytes 4 to 9 zero.
  if (bytes.size() < end) bytes.resize(end);
  std::copy(data, data + size, bytes.begin() + offset);
  s.changed.notify_all();
  return static_cast<int>(size);
}

int on_read(const char* path, char* out, size_t size, off_t offset, fuse_file_info*) {
  return with_file(path, [&](File& file, State&) {
    const auto& bytes = file.data;
    // Reading at or past the end gives 0 bytes, and the subtraction below cannot wrap. With 20
    // bytes, a read of 10 at offset 15 returns 5.
    if (static_cast<std::size_t>(offset) >= bytes.size()) return 0;
    const std::size_t n = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
    std::copy(bytes.begin() + offset, bytes.begin() + offset + static_cast<std::ptrdiff_t>(n), out);
    return static_cast<int>(n);
  });
}

int on_truncate(const char* path, off_t size, fuse_file_info*) {
  return with_file(path, [size](File& file, State& s) {
    file.data.resize(static_cast<std::size_t>(size));
    s.changed.notify_all();
    return 0;
  });
}

int on_chmod(const char* path, mode_t mode, fuse_file_info*) {
  return with_file(path, [mode](File& file, State&) {
    file.mode = mode & 07777;
    return 0;
  });
}

int on_unlink(const char* path) {
  std::string name;
  if (!name_of(path, name)) return -ENOENT;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.files.erase(name) == 0) return -ENOENT;
  s.changed.notify_all();
  return 0;
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  std::string a, b;
  if (!name_of(from, a) || !name_of(to, b)) return -EXDEV;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  wait_if_stalled(s, lock, StallingFolder::kRename);
  auto it = s.files.find(a);
  if (it == s.files.end()) return -ENOENT;
  if ((flags & RENAME_NOREPLACE) != 0 && s.files.count(b) != 0) return -EEXIST;
  // Taken out before the target is written, so renaming a file to its own name keeps its data. An
  // existing target is replaced.
  File moved = std::move(it->second);
  s.files.erase(it);
  s.files[b] = std::move(moved);
  s.changed.notify_all();
  return 0;
}

int on_mkdir(const char*, mode_t) { return -EPERM; }
int on_ok_path(const char*, fuse_file_info*) { return 0; }
// close(2) waits for flush (release comes after, without the caller).
int on_flush(const char*, fuse_file_info*) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  wait_if_stalled(s, lock, StallingFolder::kClose);
  return 0;
}
int on_fsync(const char*, int, fuse_file_info*) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // The data lives in memory, so there is nothing to sync; the call exists to be held.
  wait_if_stalled(s, lock, StallingFolder::kFsync);
  return 0;
}
// Owner and times are accepted and dropped, so a program that sets them gets no error.
int on_chown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }
int on_utimens(const char*, const timespec*, fuse_file_info*) { return 0; }

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.create = on_create;
  ops.open = on_open;
  ops.write = on_write;
  ops.read = on_read;
  ops.truncate = on_truncate;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  ops.utimens = on_utimens;
  ops.unlink = on_unlink;
  ops.rename = on_rename;
  ops.mkdir = on_mkdir;
  ops.flush = on_flush;
  ops.release = on_ok_path;
  ops.fsync = on_fsync;
  return ops;
}

}  // namespace

StallingFolder::StallingFolder(std::string mountpoint) : mountpoint_(std::move(mountpoint)) {
  char program[] = "qm-stalling-folder";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  const fuse_operations ops = operations();
  // The raw State pointer becomes the private data, so the State has to outlive the loop.
  struct fuse* f = fuse_new(&args, &ops, sizeof ops, state_.get());
  fuse_opt_free_args(&args);
  if (f == nullptr) {
    error_ = "fuse_new failed";
    return;
  }
  if (fuse_mount(f, mountpoint_.c_str()) != 0) {
    error_ = "cannot mount a FUSE filesystem on " + mountpoint_ + " (is /dev/fuse usable?)";
    fuse_destroy(f);
    return;
  }
  // Set only once mounted: the destructor takes null to mean there is nothing to undo.
  fuse_ = f;
  // Several threads, so a write waiting inside does not keep the folder from answering.
  loop_ = std::thread([f, st = state_.get()] {
    (void)fuse_loop_mt(f, 0);
    // Reports the end through the State, as a join could not be given a time limit. The thread
    // captures no `this`, so it can go on after the folder object is gone.
    std::lock_guard<std::mutex> lock(st->mutex);
    st->loop_ended = true;
    st->changed.notify_all();
  });
}

StallingFolder::~StallingFolder() {
  if (fuse_ == nullptr) return;
  {
    // Held callbacks are let go before the unmount, since the loop cannot end while one of its
    // threads waits in here.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
  }
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    ended = state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->loop_ended; });
  }
  if (!ended) {
    std::fprintf(stderr, "stalling folder: the filesystem's loop did not end; left running\n");
    // The thread may still use the State and the FUSE handle, so both are deliberately left
    // allocated; destroying a joinable std::thread would also end the program.
    loop_.detach();
    (void)state_.release();
    return;
  }
  // The handle is destroyed after the join, because the loop uses it until it returns.
  loop_.join();
  fuse_destroy(fuse_);
}

void StallingFolder::delay_writes(std::chrono::milliseconds per_write) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A write already sleeping keeps the delay it copied.
  state_->write_delay = per_write;
}

std::size_t StallingFolder::writes_taken() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->writes;
}

void StallingFolder::stall(Step step) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Steps are bits, so several can be stalled at once; a callback already past its check is not
  // held.
  state_->stalled |= step;
}

void StallingFolder::release(Step step) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stalled &= ~static_cast<unsigned>(step);
  state_->changed.notify_all();
}

std::size_t StallingFolder::writes_waiting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Counts callbacks held at any step, not writes alone.
  return state_->waiting;
}

std::size_t StallingFolder::writes_stalled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A running total over all steps: it does not fall when a step is released.
  return state_->ever_waited;
}

std::size_t StallingFolder::fsyncs_waiting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->fsyncs_waiting;
}

std::vector<std::string> StallingFolder::names() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [name, file] : state_->files) out.push_back(name);
  return out;
}

bool StallingFolder::wait_until(const std::function<bool(const State&)>& ready, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // `ready` runs with the mutex held, so it must read the State it is given and not call the
  // folder's locking methods, which would deadlock. It is tested again on a notification and at
  // the timeout; stall(), delay_writes() and chmod do not notify.
  return state_->changed.wait_for(lock, timeout, [&] { return ready(*state_); });
}

}  // namespace qm::native::test
