#include "client/native/clipboard/clipboard_sync.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/core/base/env.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/base64.hpp"
#include "client/core/clipboard/envelope.hpp"
#include "client/core/clipboard/png_codec.hpp"
#include "client/core/clipboard/siphash.hpp"
#include "client/native/clipboard/file_offer.hpp"
#include "client/native/platform/clipboard_linux.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh";

// The workspace decides how often these happen.
log::RateLimited bad_envelope(log::Level::Debug, kTarget, "clipboard: bad envelope");
log::RateLimited png_failed(log::Level::Debug, kTarget, "clipboard: png decode failed");
log::RateLimited image_failed(log::Level::Debug, kTarget, "clipboard: set_image failed");
log::RateLimited text_failed(log::Level::Debug, kTarget, "clipboard: set_text failed");
log::RateLimited rfb_text_failed(log::Level::Debug, kTarget, "clipboard: set_text (rfb) failed");

MuxPayload to_payload(const std::string& s) { return MuxPayload(s.begin(), s.end()); }

bool same_text(const platform::SharedText& known, std::string_view text) {
  return known && (known->data() == text.data() ? known->size() == text.size() : *known == text);
}

}  // namespace

ClipboardSync::ClipboardSync(ClipboardLinks links, platform::Clipboard* clipboard, std::function<Clock::time_point()> now)
    : links_(std::move(links)), clipboard_(clipboard), now_(std::move(now)) {
  const auto t = now_();
  // The first cycle polls at once.
  last_poll_ = t.time_since_epoch() >= kClipboardPollPeriod ? t - kClipboardPollPeriod : t;
  first_poll_pending_ = true;
}

bool ClipboardSync::cycle() {
  const bool active = links_.clipboard_sync_active && links_.clipboard_sync_active->load();
  const bool take_in = active && links_.copy_out;

  for (;;) {
    auto r = links_.inbound.try_recv();
    if (!r.ok()) {
      if (r.error() == rt::RecvError::Closed) return false;
      break;
    }
    if (take_in) apply_envelope(std::move(*r));
  }

  if (links_.cut_text) {
    for (;;) {
      auto r = links_.cut_text->try_recv();
      if (!r.ok()) break;  // empty, or closed: nothing more from it this cycle
      if (!take_in || same_text(last_applied_text_, *r)) continue;
      apply_text(platform::share_text(std::move(*r)), rfb_text_failed);
    }
  }

  if (active && links_.paste_in) {
    const auto now = now_();
    const auto elapsed = now > last_poll_ ? now - last_poll_ : Clock::duration::zero();
    if (first_poll_pending_ || elapsed >= kClipboardPollPeriod) {
      first_poll_pending_ = false;
      last_poll_ = now;
      poll_local();
    }
  }

  if (links_.file_paste_requested && links_.file_paste_requested->exchange(false) && links_.upload) {
    offer_clipboard_files(*links_.upload, offer_sequence_, clipboard_, links_.uploads, links_.outbound);
  }
  return true;
}

void ClipboardSync::apply_envelope(MuxPayload payload) {
  auto env = clipboard::read_clipboard_envelope(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  // A text may be many MiB: each form of it goes as soon as the next is made.
  payload = MuxPayload();
  if (!env.ok()) {
    bad_envelope({{"error", env.error()}});
    return;
  }
  if (env->kind == clipboard::EnvelopeKind::Text) {
    std::string text(base64::decoded_length(env->bytes), '\0');
    auto decoded = base64::decode_into(env->bytes, reinterpret_cast<std::uint8_t*>(text.data()));
    env->bytes = std::string();
    if (!decoded) return;
    text.resize(*decoded);
    if (!is_valid_utf8(text) || same_text(last_applied_text_, text)) return;
    apply_text(platform::share_text(std::move(text)), text_failed);
    return;
  }
  auto bytes = base64::decode(env->bytes);
  if (!bytes) return;
  env->bytes = std::string();
  auto img = clipboard::decode_png_rgba(*bytes);
  if (!img.ok()) {
    png_failed({{"error", img.error()}});
    return;
  }
  if (clipboard_ == nullptr) {
    image_failed({{"error", "no clipboard"}});
    return;
  }
  auto w = clipboard_->write_image(platform::ClipboardImage{img->width, img->height, std::move(img->rgba)});
  if (!w.ok()) image_failed({{"error", w.error()}});
}

void ClipboardSync::apply_text(platform::SharedText text, log::RateLimited& failure_message) {
  auto w = clipboard_ != nullptr ? clipboard_->write_text(text) : Result<void, std::string>(Err{std::string("no clipboard")});
  if (!w.ok()) {
    failure_message({{"error", w.error()}});
    return;
  }
  last_applied_text_ = text;
  last_local_text_ = std::move(text);
}

void ClipboardSync::poll_local() {
  if (clipboard_ == nullptr) return;
  // An unchanged clipboard needs no round trip with its owner. The count is taken before
  // the reads (a change during them shows at the next poll) and kept only when both got
  // an answer: a read the owner did not answer in time is tried again at the next poll.
  const std::uint64_t change = clipboard_->change_count();
  if (last_change_seen_ == change) return;
  const bool text_answered = poll_text();
  const bool image_answered = poll_image();
  if (text_answered && image_answered) last_change_seen_ = change;
}

bool ClipboardSync::poll_text() {
  auto read = clipboard_->read_text();
  if (!read.ok()) return read.error().answered;
  platform::SharedText& text = read->text;
  if (text->empty() || same_text(last_local_text_, *text)) return true;
  // The length is the whole text's, also where the clipboard kept only its start.
  std::string_view copy = *text;
  if (read->size > kOutboundTextCap) {
    log::debug(kTarget, "clipboard: truncating outbound text", {{"len", read->size}, {"cap", kOutboundTextCap}});
    copy = copy.substr(0, utf8::boundary_at_or_below(copy, kOutboundTextCap));
  }
  (void)links_.outbound.try_send(to_payload(clipboard::serialize_clipboard_envelope(clipboard::text_envelope(copy))));
  if (links_.rfb) links_.rfb->send_cut_text(*text);
  last_local_text_ = std::move(text);
  return true;
}

bool ClipboardSync::poll_image() {
  auto img = clipboard_->read_image();
  if (!img.ok()) return img.error().answered;
  const std::uint64_t hash = clipboard::image_fingerprint(img->rgba);
  if (last_image_hash_ == hash) return true;
  const std::uint64_t need = std::uint64_t{img->width} * img->height;
  if (img->height != 0 && need / img->height != img->width) return true;
  if (need > UINT64_MAX / 4 || img->rgba.size() < need * 4) return true;
  auto png = clipboard::encode_png_rgba(img->width, img->height, img->rgba);
  if (!png.ok()) return true;
  if (png->size() > kOutboundPngCap) {
    log::debug(kTarget, "clipboard: dropping outbound image (over cap)", {{"len", png->size()}, {"cap", kOutboundPngCap}});
    // Looked at again once the clipboard changes.
    return true;
  }
  (void)links_.outbound.try_send(to_payload(clipboard::serialize_clipboard_envelope(clipboard::png_envelope(*png))));
  last_image_hash_ = hash;
  return true;
}

namespace {

// A request to end one clipboard thread, which also cuts its tick short.
class StopRequest {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // Waits for `d`; false when the request came first.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [&] { return stop_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

void run_until_stopped(ClipboardLinks links, platform::Clipboard* clipboard, StopRequest& stop) {
  ClipboardSync sync(std::move(links), clipboard);
  while (sync.cycle() && stop.sleep_for(kClipboardTick)) {
  }
}

struct RunningSync {
  std::thread thread;
  std::shared_ptr<StopRequest> stop;
  std::shared_ptr<std::atomic<bool>> ended;  // set once the thread let go of its links
};

// The threads started and not yet joined. Never destroyed: a thread still running at
// exit must not meet a destroyed std::thread.
struct RunningSyncs {
  std::mutex mutex;
  std::vector<RunningSync> threads;
};
RunningSyncs& running_syncs() {
  static auto* r = new RunningSyncs;
  return *r;
}

}  // namespace

void run_clipboard_sync(ClipboardLinks links, platform::Clipboard* clipboard) {
  StopRequest never;
  run_until_stopped(std::move(links), clipboard, never);
}

void start_clipboard_sync_thread(ClipboardLinks links) {
  RunningSync s{{}, std::make_shared<StopRequest>(), std::make_shared<std::atomic<bool>>(false)};
  RunningSyncs& r = running_syncs();
  std::lock_guard lock(r.mutex);
  // The threads of sessions that are over are joined here, so they do not pile up.
  std::erase_if(r.threads, [](RunningSync& t) {
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
  try {
    s.thread = std::thread([links = std::move(links), stop = s.stop, ended = s.ended]() mutable {
      run_until_stopped(std::move(links), platform::shared_linux_clipboard(), *stop);
      ended->store(true);
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  r.threads.push_back(std::move(s));
}

void stop_clipboard_sync_threads() {
  RunningSyncs& r = running_syncs();
  std::vector<RunningSync> threads;
  {
    std::lock_guard lock(r.mutex);
    threads.swap(r.threads);
  }
  for (auto& t : threads) t.stop->request();
  for (auto& t : threads) t.thread.join();
}

}  // namespace qm::native
