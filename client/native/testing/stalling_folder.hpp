#pragma once
// A real folder in which a step can be made to hang, as on a network home that stopped
// answering or a stalled disk: a FUSE filesystem held in memory, mounted by the test on an
// empty folder of its own. While a step (creating a file, writing, closing, fsync,
// renaming) is stalled, every call of it into the folder waits inside the filesystem
// until it is released (or the folder is unmounted), as it would wait in the kernel on a
// hung filesystem; every other step answers. (A rename that waits holds the folder's
// lock in the kernel, so names in the folder wait behind it, as on a real hung disk.)

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace qm::native::test {

class StallingFolder {
 public:
  // Mounts the filesystem on `mountpoint` (an existing empty folder); mounted() says
  // whether that worked, and error() why not.
  explicit StallingFolder(std::string mountpoint);
  // Releases any stalled write, then unmounts. Waits a bounded time for the filesystem's
  // loop to end (a file the client still holds open can keep it waiting); past that the
  // loop and its state are left to the process, so a test never hangs here.
  ~StallingFolder();
  StallingFolder(const StallingFolder&) = delete;
  StallingFolder& operator=(const StallingFolder&) = delete;

  bool mounted() const { return fuse_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return mountpoint_; }

  enum Step : unsigned { kCreate = 1, kWrite = 2, kClose = 4, kFsync = 8, kRename = 16 };
  // From now on calls of `step` wait until release(step).
  void stall(Step step);
  void release(Step step);
  void stall_writes() { stall(kWrite); }
  void release_writes() { release(kWrite); }
  // Calls waiting now, and calls that ever waited, of any stalled step.
  std::size_t writes_waiting() const;
  std::size_t writes_stalled() const;
  // From now on fsync(2) waits until release_fsyncs(); writes go on.
  void stall_fsyncs() { stall(kFsync); }
  void release_fsyncs() { release(kFsync); }
  std::size_t fsyncs_waiting() const;
  // From now on every write into the folder takes this long (0: no delay), as a slow
  // disk or network home would; other steps answer at once.
  void delay_writes(std::chrono::milliseconds per_write);
  // Writes the folder has taken (each as the kernel handed it over).
  std::size_t writes_taken() const;
  // The names in the folder, sorted.
  std::vector<std::string> names() const;
  struct File;
  struct State;
  // Waits until `ready(state)` holds, checked under the lock whenever the filesystem
  // changes, up to `timeout`.
  bool wait_until(const std::function<bool(const State&)>& ready, std::chrono::milliseconds timeout) const;

  struct File {
    std::vector<char> data;
    unsigned mode = 0644;
  };
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, File> files;  // by name, without the leading '/'
    unsigned stalled = 0;  // the Steps that wait
    bool closing = false;
    std::size_t waiting = 0;
    std::size_t ever_waited = 0;
    std::size_t fsyncs_waiting = 0;  // of `waiting`, the fsyncs
    std::chrono::milliseconds write_delay{0};
    std::size_t writes = 0;
    bool loop_ended = false;
  };

 private:
  std::string mountpoint_;
  std::string error_;
  std::unique_ptr<State> state_ = std::make_unique<State>();
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
};

}  // namespace qm::native::test
