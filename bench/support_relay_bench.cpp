// Support mode's picture path at 1920 x 1080: from the moment the stand-in's relay puts a
// capture frame on its WebSocket to the moment the frame's pixels are in an OpenGL texture
// (glFinish after the upload). Between the two: the client's endpoint relay task (WebSocket
// read, relay message parse, Base64, capture-frame decode off the GUI thread, the frame
// stored in the relay state) and the upload the endpoint screen does when the state's frame
// serial moved (glTexSubImage2D of the whole frame into a texture of the same size).
// The wait for the next GUI frame is not included: the bench's GUI thread polls the serial.
//
// Frames go one at a time (the next is sent once the previous one is uploaded), so frames
// per second is the rate of the whole path without overlap between frames.
//
// Reference: a bare libturbojpeg / libspng decode of the same image into a preallocated
// buffer with the flags and pixel format the client decodes with, measured in the same
// run (ratio = p50 of the path / p50 of the bare decode). The two alternate frame by
// frame, so a busy machine weighs on both alike; the stand-in's Base64 and its copy of
// the message are made before the clock starts.
// Goals: JPEG path within 1.3x of the bare decode per frame; at least 30 fps at 1080p JPEG.
//
// Needs a display for OpenGL; without DISPLAY it starts its own Xvfb.

#include <GL/gl.h>
#include <spng.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_display.hpp"
#include "client/core/base/base64.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/support/tests/image_test_util.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/support/relay_task.hpp"
#include "server/workspace-sim/sim_relay.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kWarmup = 5;
constexpr int kFrames = 120;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "support_relay_bench: %s\n", what.c_str());
  std::exit(1);
}

// A desktop-like picture: flat panels, a gradient, some text-like noise; `shift` moves
// the noise so that consecutive frames differ.
std::vector<std::uint8_t> desktop(std::uint32_t shift) {
  auto v = qm::support::testing::gradient(kW, kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      auto* p = &v[(std::size_t{y} * kW + x) * 4];
      if (y < 40 || (x > 200 && x < 900 && y > 200 && y < 700)) p[0] = p[1] = p[2] = 235;
      if (x > 220 && x < 880 && y > 220 && y < 680 && ((x * 7 + y * 13 + shift) % 11) < 3) p[0] = p[1] = p[2] = 20;
    }
  }
  return v;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct Figures {
  double p50_ms = 0, p95_ms = 0, fps = 0;
};

Figures figures(const std::vector<double>& ms) {
  double total = 0;
  for (double m : ms) total += m;
  return {percentile(ms, 0.50), percentile(ms, 0.95), 1000.0 * static_cast<double>(ms.size()) / total};
}

// Times `bare(i)` and `path(i)` in turn for each frame i (after a warm-up of both); `path`
// returns its own time in ms. `prepare(i)` runs before each path frame, outside its clock.
template <typename B, typename P, typename Prep>
std::pair<Figures, Figures> time_alternating(int n, B bare, Prep prepare, P path) {
  for (int i = 0; i < kWarmup; ++i) {
    bare(i);
    prepare(i);
    path(i);
  }
  std::vector<double> bare_ms, path_ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    bare(i);
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    prepare(i);
    path_ms.push_back(path(i));
  }
  return {figures(bare_ms), figures(path_ms)};
}

// The relay message as the stand-in's send_frame writes it, built before the clock starts
// so the stand-in's own Base64 work is not counted.
std::string frame_text(const qm::sim::SimRelayRoute& r, const char* codec, std::uint64_t id,
                       const std::vector<std::uint8_t>& bytes) {
  std::string text = R"({"endpoint_id":")" + r.endpoint_id + R"(","session_id":")" + r.session_id + R"(","join_id":")" +
                     r.join_id + R"(","operator_id":")" + r.operator_id + R"(","message":{"type":"capture_frame","frame_id":)" +
                     std::to_string(id) + R"(,"codec":")" + codec + R"(","width":)" + std::to_string(kW) +
                     R"(,"height":)" + std::to_string(kH) + R"(,"payload_len":)" + std::to_string(bytes.size()) +
                     R"(,"payload_b64":")";
  qm::base64::encode_append(bytes, text);
  return text + "\"}}";
}

class Path {
 public:
  Path() {
    state_ = qm::native::make_endpoint_relay_state();
    qm::broker::SessionResponseBody answer;
    const auto& c = relay_.config();
    answer.session_id = c.session_id;
    answer.capability = c.token;
    qm::native::spawn_endpoint_relay_with(
        qm::native::EndpointRelayLaunch{runtime_.handle(), state_,
                                        qm::native::relay_url(relay_.http_base(), answer, c.endpoint_id, c.join_id),
                                        c.endpoint_id, c.session_id, c.join_id, c.operator_id},
        qm::native::RelayTimings{});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!(sender_ready() && relay_.connected())) {
      if (Clock::now() > deadline) die("the relay task did not connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  ~Path() {
    glDeleteTextures(1, &texture_);
    qm::native::stop_endpoint_relay(*state_);
    runtime_.shutdown();
  }

  // Send to stored frame (before the upload), per frame sent, warm-up included.
  std::vector<double> stored_ms;

  qm::sim::SimRelayRoute route() const { return *relay_.current_route(); }

  // Sends one prepared message (taken over: the stand-in's copy of it is not timed) and
  // returns once its pixels are uploaded; what it returns is timed from the start of the
  // stand-in's write.
  double one(std::string text) {
    const auto before = serial();
    // The clock starts when the stand-in's connection thread begins writing, not when
    // this thread hands it the message (that hop is the stand-in's, not the client's).
    auto sent = Clock::now();
    if (!relay_.send_text(std::move(text), &sent)) die("the stand-in lost its connection");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::shared_ptr<const qm::native::RelayFrame> f;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->error) die("frame failed: " + *state_->error);
        if (state_->frame_serial != before) {
          f = state_->frame;
          stored_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          break;
        }
      }
      if (Clock::now() > deadline) die("no frame stored");
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // leave the cores to the path being timed
    }
    if (f->width != kW || f->height != kH) die("frame of the wrong size");
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, f->rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glFinish();
    return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  }

 private:
  bool sender_ready() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->sender.has_value();
  }
  std::uint64_t serial() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->frame_serial;
  }

  qm::sim::SimRelay relay_;
  qm::rt::Runtime runtime_;
  std::shared_ptr<qm::native::EndpointRelayState> state_;
  GLuint texture_ = 0;
};

// The last kFrames entries: the timed frames, without the warm-up.
double stored_p50(const std::vector<double>& all) {
  return percentile(std::vector<double>(all.end() - kFrames, all.end()), 0.50);
}

void row(const char* name, std::size_t bytes, const Figures& path, double stored, const Figures& bare, const char* goal) {
  std::printf("%-11s %8.0f %9.2f %9.2f %8.1f | %10.2f %6.2fx | %9.2f %8.1f | %6.2fx  %s\n", name, bytes / 1024.0, path.p50_ms,
              path.p95_ms, path.fps, stored, stored / bare.p50_ms, bare.p50_ms, bare.fps, path.p50_ms / bare.p50_ms, goal);
}

}  // namespace

int main() {
  if (auto e = qm::bench::ensure_display(); !e.empty()) die(e);
  qm::bench::HiddenGlWindow gl_window("support_relay_bench");
  if (!gl_window.error().empty()) die(gl_window.error());

  // A few different pictures, each sent in turn, so no frame repeats its predecessor.
  constexpr int kPictures = 4;
  std::vector<std::vector<std::uint8_t>> jpegs, pngs;
  for (int i = 0; i < kPictures; ++i) {
    const auto px = desktop(static_cast<std::uint32_t>(i));
    jpegs.push_back(qm::support::testing::encode_jpeg(px, kW, kH, 85));
    pngs.push_back(qm::support::testing::encode_png(px, kW, kH));
  }

  std::printf("support_relay_bench: stand-in relay send -> WebSocket -> relay task decode -> stored frame -> texture upload (glFinish), %ux%u, %s\n",
              kW, kH, std::getenv("DISPLAY"));
  std::printf("reference: bare libturbojpeg / libspng decode of the same images into a preallocated buffer, same run (ratio = path p50 / bare p50)\n");
  std::printf("goal: JPEG path within 1.3x of the bare decode per frame, >= 30 fps on the 1080p JPEG stream; %d frames each, one at a time\n\n", kFrames);
  // Figures on a shared machine say little without its load.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double one = 0;
    if (std::fscanf(f, "%lf", &one) == 1) std::printf("load average (1 min) at start: %.2f on %ld cores\n", one, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::fclose(f);
  }
  std::printf("columns: send->texture p50/p95/fps | send->stored frame p50 and its ratio (no GL) | bare decode | ratio send->texture\n");
  std::printf("%-11s %8s %9s %9s %8s | %10s %7s | %9s %8s | %7s\n", "stream", "KiB", "p50 ms", "p95 ms", "fps", "stored p50",
              "ratio", "bare p50", "bare fps", "ratio");

  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);
  Figures jpath, ppath, jbare, pbare, jwarm;
  double jstored = 0, pstored = 0;
  {
    Path path;
    const auto r = path.route();
    std::vector<std::string> jt, pt;
    // Ids as a long-running stream has them: the client logs only its first frames (ids
    // below 4) and every 120th, and keys its texture on a counter of its own, not the id.
    for (int i = 0; i < kPictures; ++i) jt.push_back(frame_text(r, "jpeg", 1001 + i, jpegs[i]));
    for (int i = 0; i < kPictures; ++i) pt.push_back(frame_text(r, "png", 2001 + i, pngs[i]));

    std::string next;  // the stand-in's copy of the next message, made outside the clock
    // The client decodes JPEG to RGBA with TJFLAG_STOPONWARNING (no cost on a sound image).
    tjhandle tj = tjInitDecompress();
    auto bare_jpeg = [&](int i) {
      const auto& j = jpegs[i % kPictures];
      if (tjDecompress2(tj, j.data(), j.size(), out.data(), kW, 0, kH, TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
        die("bare JPEG decode");
      }
    };
    // Also the bare decode back to back, its output buffer and tables always warm: the
    // most favourable reference, stated beside the alternating one.
    std::vector<double> warm;
    for (int i = 0; i < kWarmup + kFrames; ++i) {
      const auto t0 = Clock::now();
      bare_jpeg(i);
      if (i >= kWarmup) warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    jwarm = figures(warm);
    std::tie(jbare, jpath) = time_alternating(
        kFrames, bare_jpeg, [&](int i) { next = jt[i % kPictures]; }, [&](int) { return path.one(std::move(next)); });
    tjDestroy(tj);
    jstored = stored_p50(path.stored_ms);

    std::tie(pbare, ppath) = time_alternating(
        kFrames,
        [&](int i) {
          const auto& p = pngs[i % kPictures];
          spng_ctx* ctx = spng_ctx_new(0);
          spng_set_png_buffer(ctx, p.data(), p.size());
          if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) die("bare PNG decode");
          spng_ctx_free(ctx);
        },
        [&](int i) { next = pt[i % kPictures]; }, [&](int) { return path.one(std::move(next)); });
    pstored = stored_p50(path.stored_ms);
  }
  const std::string jgoal = std::string(jpath.p50_ms / jbare.p50_ms <= 1.3 ? "ratio <= 1.3x met" : "ratio <= 1.3x NOT met") +
                            (jpath.fps >= 30.0 ? ", >= 30 fps met" : ", >= 30 fps NOT met");
  row("JPEG q85", jpegs[0].size(), jpath, jstored, jbare, jgoal.c_str());
  std::printf("%-11s %8s %9s %9s %8s | %10s %6.2fx | %9.2f %8.1f | %6.2fx  against the bare decode back to back (warm)\n", "JPEG q85",
              "", "", "", "", "", jstored / jwarm.p50_ms, jwarm.p50_ms, jwarm.fps, jpath.p50_ms / jwarm.p50_ms);
  row("PNG", pngs[0].size(), ppath, pstored, pbare, "(no goal; stated)");

  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("\npeak memory (ru_maxrss, whole process: stand-in, client task, test images, software GL): %.1f MiB\n",
              ru.ru_maxrss / 1024.0);

  return 0;
}
