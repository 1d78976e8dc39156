#pragma once
// The threads that downloads' steps on the disk run on, apart from the runtime's blocking
// pool (which printing, name lookups and audio share): a step that hangs in a folder that
// stopped answering holds one of these threads until the disk answers, and nothing else
// of the client waits for it.
//
// A folder gets at most `threads_per_folder` threads at once; its further steps wait in
// its own queue, so a hung folder holds a bounded number of threads and the other folders
// keep theirs. A folder is stalled while a step of it has gone `quiet` without any step of
// it returning, or while a step its caller gave up on has not returned; a new step for a stalled folder is refused at once and takes no thread,
// until the folder answers again. A release (closing and removing a file) is never
// refused: it waits for a thread of its folder, so what it holds goes once the folder
// answers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::native {

struct DiskLaneLimits {
  std::size_t threads_per_folder = 4;
  std::size_t threads = 32;
};

class DiskLane {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { Step, Release };
  struct Job;

  explicit DiskLane(DiskLaneLimits limits = {});
  DiskLane(const DiskLane&) = delete;
  DiskLane& operator=(const DiskLane&) = delete;

  // The lane the downloads of every session share (a folder that hung in one session is
  // still hung in the next). Never destroyed: its threads may outlive main.
  static DiskLane& shared();

  // Hands `work` to a thread of the lane for `folder`. A Step for a folder that has been
  // quiet for `quiet` is refused: nothing is run and null comes back (`work` is
  // destroyed here). Once `work` has returned and the folder counts as answering again,
  // `answered` runs on the same thread: a caller told there may hand the folder its next
  // step without finding it still stalled.
  std::shared_ptr<Job> submit(const std::string& folder, Kind kind, std::function<void()> work,
                              std::chrono::milliseconds quiet, std::function<void()> answered = {});
  // Takes a job that has not started out of its queue, handing back its work for the
  // caller to drop (so what it holds goes where the caller is); null once it runs.
  std::function<void()> withdraw(const std::shared_ptr<Job>& job);
  // The same, only while its folder is stalled (its threads held by steps that do not
  // return): a step waiting behind them would wait for nothing. Null when it stays.
  std::function<void()> withdraw_if_stalled(const std::shared_ptr<Job>& job, std::chrono::milliseconds quiet);

  // The caller stopped waiting for a running step (it passed its limit): until it
  // returns, its folder counts as stalled.
  void abandon(const std::shared_ptr<Job>& job);

  bool stalled(const std::string& folder, std::chrono::milliseconds quiet) const;
  // Threads running a step now: of one folder, of all.
  std::size_t busy(const std::string& folder) const;
  std::size_t busy() const;

 private:
  std::function<void()> take_back(const std::shared_ptr<Job>& job, std::optional<std::chrono::milliseconds> quiet);
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace qm::native
