// Capture frames of a 1920x1080 desktop through the client's receive path (relay message
// parse, Base64, payload checks, image decode to RGBA) against a bare decode of the same
// image with libturbojpeg / libspng, both measured here in the same run. Then the cost of
// keeping a large frame at its view's size: the box filter from a 4K frame to a 720p
// view against a plain copy of the 4K frame, and an 8192x8192 PNG decoded fitted to the
// view (row by row, scaled as it goes) against its bare full-size decode.

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/support/capture_frame.hpp"
#include "client/core/support/frame_scale.hpp"
#include "client/core/support/tests/image_test_util.hpp"
#include "client/core/base/base64.hpp"
#include "relay_wire/event.hpp"
#include "relay_wire/payload.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// message() writes the width and height into its JSON as the literals 1920 and 1080, so a change
// here has to be made there too.
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kRuns = 60;

// A desktop-like picture: flat panels, a gradient, some text-like noise.
std::vector<std::uint8_t> desktop() {
  auto v = qm::support::testing::gradient(kW, kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      auto* p = &v[(std::size_t{y} * kW + x) * 4];
      // Order matters: this light fill covers the top bar and the big panel, and the next line
      // then puts dark pixels over the panel, inset by 20 pixels. Alpha keeps the gradient's
      // value.
      if (y < 40 || (x > 200 && x < 900 && y > 200 && y < 700)) p[0] = p[1] = p[2] = 235;
      // Along a row the sum grows by 7, which shares no factor with 11, so any 11 neighbouring
      // pixels hold exactly 3 dark ones. At y = 221, x = 221 gives 4420 % 11 = 9 and stays light,
      // while x = 223 gives 4434 % 11 = 1 and turns dark.
      if (x > 220 && x < 880 && y > 220 && y < 680 && ((x * 7 + y * 13) % 11) < 3) p[0] = p[1] = p[2] = 20;
    }
  }
  return v;
}

// fps comes from the mean time of the runs, not from p50, so a few slow runs lower it while p50
// stays put.
struct Stats {
  double p50_ms, p95_ms, fps;
};

// Calls f up to five times untimed, then times each of `runs` calls on its own. `runs` must be at
// least 1, because the percentiles index into the list of times.
template <typename F>
Stats measure(F f, int runs = kRuns) {
  for (int i = 0; i < std::min(runs, 5); ++i) f();  // warm caches and allocators first
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  double total = 0;
  for (double m : ms) total += m;
  // The indices rely on the sort above. 60 runs read entries 30 and 57; 5 runs read entries 2 and
  // 4, so p95 is then simply the slowest run.
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], 1000.0 * runs / total};
}

// Builds the relay envelope around one encoded image. payload_len counts the image bytes before
// Base64, and the closing text ends the payload string, the inner message and the envelope.
std::string message(const char* codec, const std::vector<std::uint8_t>& bytes) {
  std::string text = R"({"endpoint_id":"e","session_id":"s","join_id":"j","operator_id":"o","message":{"type":"capture_frame","frame_id":1,"codec":")" +
                     std::string(codec) + R"(","width":1920,"height":1080,"payload_len":)" + std::to_string(bytes.size()) +
                     R"(,"payload_b64":")";
  qm::base64::encode_append(bytes, text);
  return text + "\"}}";
}

// One frame from wire text to pixels. std::get throws if the payload decodes to another kind of
// event, and a failed image decode aborts, so a broken path cannot show up as a fast one. The text
// is only read, which lets every run start from the same message.
void client_path(const std::string& text) {
  auto msg = qm::relay::parse_relay_wire_message(text);
  auto ev = qm::relay::decode_relay_payload(std::move(msg.value().message));
  auto& f = std::get<qm::relay::event::CaptureFrame>(ev.value());
  auto px = qm::support::decode_capture_frame(f.codec, f.width, f.height, f.bytes);
  if (!px.ok()) std::abort();
}

// The ratio divides the two medians: 2.00x means the client path takes twice as long as the bare
// decode.
void report(const char* what, const Stats& path, const Stats& bare, std::size_t bytes) {
  std::printf("%s (%zu bytes): client path p50 %.2f ms p95 %.2f ms %.1f fps | bare decode p50 %.2f ms p95 %.2f ms %.1f fps | ratio %.2fx\n",
              what, bytes, path.p50_ms, path.p95_ms, path.fps, bare.p50_ms, bare.p95_ms, bare.fps, path.p50_ms / bare.p50_ms);
}

}  // namespace

int main() {
  const auto src = desktop();
  const auto jpg = qm::support::testing::encode_jpeg(src, kW, kH, 80);
  const auto png = qm::support::testing::encode_png(src, kW, kH);
  // Shared by both bare decodes and allocated before timing, so they pay for no output buffer of
  // their own.
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);

  const std::string jmsg = message("jpeg", jpg);
  tjhandle tj = tjInitDecompress();
  // The decompressor handle is reused between runs. Pitch 0 tells libturbojpeg that rows are
  // packed, here 1920 * 4 bytes each, which matches the size of `out`.
  const Stats jbare = measure([&] {
    if (tjDecompress2(tj, jpg.data(), jpg.size(), out.data(), kW, 0, kH, TJPF_RGBA, 0) != 0) std::abort();
  });
  const Stats jpath = measure([&] { client_path(jmsg); });
  tjDestroy(tj);
  report("1920x1080 JPEG q80", jpath, jbare, jpg.size());

  const std::string pmsg = message("png", png);
  const Stats pbare = measure([&] {
    // A libspng context decodes a single image, so each run needs a new one and its set-up and
    // release count in the time.
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) std::abort();
    spng_ctx_free(ctx);
  });
  const Stats ppath = measure([&] { client_path(pmsg); });
  report("1920x1080 PNG", ppath, pbare, png.size());
  std::printf("reference: bare libturbojpeg / libspng decode of the same image into a preallocated buffer\n");

  using qm::support::PixelSize;
  const PixelSize uhd{3840, 2160}, view{1280, 720};
  const PixelSize kept = qm::support::fitted_size(uhd, view);
  const auto big = qm::support::testing::gradient(uhd.width, uhd.height);
  // The output is sized from the fitted size rather than the view, since the two differ when the
  // shapes do. Here 3840 / 1280 and 2160 / 720 are both 3, so frame and view share one shape.
  std::vector<std::uint8_t> small(kept.bytes()), copy(big.size());
  const Stats scale = measure([&] {
    qm::support::box_scale(big.data(), std::size_t{uhd.width} * 4, uhd, qm::support::ChannelOrder::Rgba, small.data(),
                           kept);
  });
  const Stats copied = measure([&] {
    std::memcpy(copy.data(), big.data(), big.size());
    asm volatile("" : : "r"(copy.data()) : "memory");  // the copy is kept, not optimised away
  });
  std::printf("box scale 3840x2160 to %ux%u: p50 %.2f ms p95 %.2f ms | memcpy of the 3840x2160 frame p50 %.2f ms | "
              "ratio %.2fx\n",
              kept.width, kept.height, scale.p50_ms, scale.p95_ms, copied.p50_ms, scale.p50_ms / copied.p50_ms);

  constexpr std::uint32_t kSide = 8192;
  std::vector<std::uint8_t> plain(std::size_t{kSide} * kSide * 4);
  // One opaque colour throughout, so the PNG is far smaller than its 8192 * 8192 * 4 = 268435456
  // bytes (256 MiB) of pixels.
  for (std::size_t i = 0; i < plain.size(); i += 4) plain[i] = 208, plain[i + 1] = 32, plain[i + 2] = 160, plain[i + 3] = 255;
  const auto huge = qm::support::testing::encode_png(plain, kSide, kSide);
  // Swapping with an empty vector gives the 256 MiB back, where clear() would keep the capacity.
  // It is done before `whole` is allocated so that the two buffers never exist together.
  std::vector<std::uint8_t>().swap(plain);
  std::vector<std::uint8_t> whole(std::size_t{kSide} * kSide * 4);
  // Five timed runs follow five warm-up runs, so the whole image is decoded ten times.
  const Stats hbare = measure(
      [&] {
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, huge.data(), huge.size());
        if (spng_decode_image(ctx, whole.data(), whole.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) std::abort();
        spng_ctx_free(ctx);
      },
      5);
  std::vector<std::uint8_t>().swap(whole);
  const Stats hfit = measure(
      [&] {
        auto px = qm::support::decode_capture_frame_fitted({}, "png", kSide, kSide, huge, view);
        // A square image in a 1280x720 view is limited by the height, so it must come out 720
        // wide. Another width would mean a different amount of scaling work and would make the KiB
        // figure printed below wrong, so the run aborts.
        if (!px.ok() || px->pixel_width != 720) std::abort();
      },
      5);
  // The sizes are 32-bit sums: 720 * 720 * 4 / 1024 gives 2025 KiB, and the shift applies after
  // the products, 268435456 >> 20 = 256 MiB. A side of 32768 would wrap to 0.
  std::printf("8192x8192 PNG (%zu bytes) fitted to 1280x720: p50 %.1f ms, %u KiB of pixels kept | bare full decode p50 "
              "%.1f ms into %u MiB | ratio %.2fx\n",
              huge.size(), hfit.p50_ms, 720u * 720u * 4u / 1024u, hbare.p50_ms, kSide * kSide * 4u >> 20,
              hfit.p50_ms / hbare.p50_ms);
  std::printf("reference: a memcpy of the full frame; a bare libspng decode of the whole image\n");
  return 0;
}
