// Reading one 20 ms channel-8 audio frame (48 kHz mono 16-bit: 960 samples, 1920 payload
// bytes written as a JSON array of numbers) against Boost.JSON on the same bytes.
//
//   ours            read_audio_frame: the direct scan a workspace's frames take
//   ours, general   the table-driven reader over the value tree (the fall-back path)
//   Boost.JSON      boost::json::parse, then the seven fields taken out with the same
//                   checks of type and range, the payload into a byte vector
//   Boost.JSON, pooled   the same with a parser and a monotonic resource reused
//
// Figures are microseconds per frame, best of several rounds; the ratio is Boost's time
// over ours (above 1: ours is faster).

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/core/audio/audio_frame.hpp"

namespace {

using namespace qm;
namespace bj = boost::json;

std::string tone_frame_json() {
  std::string pcm_array = "[";
  for (int i = 0; i < 960; ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 48000.0)));
    const auto u = static_cast<std::uint16_t>(s);
    if (i) pcm_array += ',';
    pcm_array += std::to_string(u & 0xFF) + "," + std::to_string(u >> 8);
  }
  pcm_array += "]";
  return R"({"seq":4711,"codec":"pcm_s16le","sample_rate":48000,"channels":1,"samples_per_channel":960,)"
         R"("payload_len":1920,"payload":)" +
         pcm_array + "}";
}

std::size_t sink = 0;

// Best microseconds per call over `rounds` rounds of `reps` calls.
double best_us(int rounds, int reps, const std::function<void()>& body) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) body();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps;
    best = std::min(best, us);
  }
  return best;
}

template <class U>
bool take_unsigned(const bj::object& o, const char* key, U& out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return false;
  std::uint64_t n = 0;
  if (v->is_uint64()) {
    n = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->get_int64());
  } else {
    return false;
  }
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}

// The like-for-like Boost.JSON reading: same fields, same checks, same output.
bool boost_frame(const bj::value& root, audio::AudioFrame& f) {
  if (!root.is_object()) return false;
  const bj::object& o = root.get_object();
  const bj::value* codec = o.if_contains("codec");
  if (codec == nullptr || !codec->is_string()) return false;
  if (codec->get_string() == "pcm_s16le") {
    f.codec = audio::AudioCodec::PcmS16le;
  } else if (codec->get_string() == "opus") {
    f.codec = audio::AudioCodec::Opus;
  } else {
    return false;
  }
  if (!take_unsigned(o, "seq", f.seq) || !take_unsigned(o, "sample_rate", f.sample_rate) ||
      !take_unsigned(o, "channels", f.channels) || !take_unsigned(o, "samples_per_channel", f.samples_per_channel) ||
      !take_unsigned(o, "payload_len", f.payload_len)) {
    return false;
  }
  const bj::value* p = o.if_contains("payload");
  if (p == nullptr || !p->is_array()) return false;
  const bj::array& a = p->get_array();
  f.payload.clear();
  f.payload.reserve(a.size());
  for (const bj::value& e : a) {
    std::uint64_t n = 0;
    if (e.is_uint64()) {
      n = e.get_uint64();
    } else if (e.is_int64() && e.get_int64() >= 0) {
      n = static_cast<std::uint64_t>(e.get_int64());
    } else {
      return false;
    }
    if (n > 255) return false;
    f.payload.push_back(static_cast<std::uint8_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  const std::string text = tone_frame_json();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const int rounds = 9;
  const int reps = 4000;

  // The readers must agree before they are timed.
  auto ours_frame = audio::read_audio_frame(bytes);
  auto general_frame = audio::detail::read_audio_frame_general(text);
  audio::AudioFrame boost_out;
  if (!ours_frame.ok() || !general_frame.ok() || !boost_frame(bj::parse(text), boost_out) ||
      !(*ours_frame == *general_frame) || !(*ours_frame == boost_out) || ours_frame->payload.size() != 1920) {
    std::printf("audio_frame_bench: the readers disagree on the frame\n");
    return 1;
  }

  const double ours = best_us(rounds, reps, [&] { sink += audio::read_audio_frame(bytes)->payload.size(); });
  const double general = best_us(rounds, reps, [&] { sink += audio::detail::read_audio_frame_general(text)->payload.size(); });
  const double boost_default = best_us(rounds, reps, [&] {
    audio::AudioFrame f;
    sink += boost_frame(bj::parse(text), f) ? f.payload.size() : 0;
  });
  unsigned char buf[64 * 1024];
  bj::parser parser;
  const double boost_pooled = best_us(rounds, reps, [&] {
    bj::monotonic_resource mr(buf, sizeof(buf));
    parser.reset(&mr);
    parser.write(text);
    audio::AudioFrame f;
    sink += boost_frame(parser.release(), f) ? f.payload.size() : 0;
  });

  std::printf("audio frame: 20 ms at 48 kHz mono 16-bit, %zu payload bytes, %zu bytes of JSON\n",
              ours_frame->payload.size(), text.size());
  std::printf("  %-32s %8.2f us/frame\n", "ours (read_audio_frame)", ours);
  std::printf("  %-32s %8.2f us/frame\n", "ours, general reader", general);
  std::printf("  %-32s %8.2f us/frame   ratio Boost/ours %.2f\n", "Boost.JSON parse + fields", boost_default,
              boost_default / ours);
  std::printf("  %-32s %8.2f us/frame   ratio Boost/ours %.2f\n", "Boost.JSON pooled + fields", boost_pooled,
              boost_pooled / ours);
  std::printf("  (sink %zu)\n", sink);
  return 0;
}
