// The clipboard thread's idle cost: a session whose clipboard does not change, on the
// real X11 clipboard of a private Xvfb where xclip owns a text. Prints the CPU the sync
// thread and the whole process used over the run, as a share of one core, against two
// references: the 0.5% budget, and the same thread reading the clipboard at every poll
// (a change counter that always changes), which is what the owner-change events save.
//
//   clipboard_idle_bench [seconds per run, default 30]

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <thread>

#include "client/native/clipboard/clipboard_sync.hpp"
#include "client/native/platform/clipboard_linux.hpp"
#include "client/native/testing/x_tools.hpp"

namespace {

using namespace qm;

double cpu_seconds(clockid_t c) {
  timespec t{};
  clock_gettime(c, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Forwards to the real clipboard, but claims a change at every poll.
class AlwaysChanged final : public platform::Clipboard {
 public:
  explicit AlwaysChanged(platform::Clipboard& c) : c_(c) {}
  Result<platform::ClipboardText, platform::ReadFailure> read_text() override { return c_.read_text(); }
  Result<platform::ClipboardImage, platform::ReadFailure> read_image() override { return c_.read_image(); }
  Result<std::vector<std::string>, platform::ReadFailure> read_file_list() override { return c_.read_file_list(); }
  Result<void, std::string> write_text(platform::SharedText t) override { return c_.write_text(std::move(t)); }
  Result<void, std::string> write_image(const platform::ClipboardImage& i) override { return c_.write_image(i); }
  std::uint64_t change_count() override { return ++n_; }

 private:
  platform::Clipboard& c_;
  std::uint64_t n_ = 0;
};

struct Figures {
  double thread_share = 0;
  double process_share = 0;
};

Figures run(platform::Clipboard& clipboard, int seconds) {
  auto [in_tx, in_rx] = rt::make_channel<MuxPayload>(32);
  auto [out_tx, out_rx] = rt::make_channel<MuxPayload>(32);
  native::ClipboardLinks links;
  links.clipboard_sync_active = make_flag(true);
  links.file_paste_requested = make_flag(false);
  links.inbound = std::move(in_rx);
  links.outbound = std::move(out_tx);
  links.copy_out = true;
  links.paste_in = true;
  std::atomic<clockid_t> clock{0};
  std::atomic<bool> ready{false};
  std::thread t([&, l = std::move(links)]() mutable {
    clockid_t c;
    pthread_getcpuclockid(pthread_self(), &c);
    clock = c;
    ready = true;
    native::run_clipboard_sync(std::move(l), &clipboard);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first polls read the text once; measure the steady state after them.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  while (out_rx.try_recv().ok()) {
  }
  const double t0 = cpu_seconds(clock), p0 = process_cpu();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double t1 = cpu_seconds(clock), p1 = process_cpu();
  in_tx = {};  // closes the inbound queue: the thread ends within a tick
  t.join();
  return {(t1 - t0) / seconds * 100.0, (p1 - p0) / seconds * 100.0};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  test::XDisplay x;
  if (!x.ok()) {
    std::puts("clipboard_idle_bench: no Xvfb display");
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  auto clip = platform::LinuxClipboard::open();
  if (!clip.ok()) {
    std::printf("clipboard_idle_bench: %s\n", clip.error().c_str());
    return 1;
  }
  const std::string file = "/tmp/qm-clipboard-idle-bench.txt";
  test::write_file(file, "an unchanging clipboard text");
  if (!test::xclip_put(x.name(), file, "UTF8_STRING")) {
    std::puts("clipboard_idle_bench: xclip failed");
    return 1;
  }
  const Figures idle = run(**clip, seconds);
  AlwaysChanged always(**clip);
  const Figures reading = run(always, seconds);
  std::remove(file.c_str());
  std::printf("clipboard sync thread, idle over %d s: %.4f%% of one core (process %.4f%%)\n", seconds,
              idle.thread_share, idle.process_share);
  std::printf("reference A, budget: 0.5%% of one core; ratio %.3f\n", idle.thread_share / 0.5);
  std::printf("reference B, reading at every poll: %.4f%% of one core (process %.4f%%); ratio %.3f\n",
              reading.thread_share, reading.process_share,
              reading.thread_share > 0 ? idle.thread_share / reading.thread_share : 0.0);
  return 0;
}
