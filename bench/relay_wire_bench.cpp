// Relay message reading against Boost.JSON on the same bytes in the same run.
//
// Capture-frame envelopes of 64 KiB, 1 MiB, 8 MiB and 16 MiB of frame bytes, in both forms
// the relay sends them (Base64 text in "payload_b64", a JSON array in "payload"), plus a
// typical small message (a pointer payload). For each:
//   ours   parse_relay_wire_message + decode_relay_payload: a checked event with its bytes;
//   boost  boost::json::parse of the same text (a value tree, nothing checked or decoded);
//   b64    for the Base64 form, a bare strict Base64 decode of the frame text alone
//          (our codec).
// Then the bare codec against Boost.Beast's Base64 (beast::detail::base64) on the same
// frames, both directions.
// MB/s are of the whole message text, best of several rounds. Peak memory is the most heap
// that reading and decoding one message holds at once, plus the message text itself, as a
// multiple of the text's size.

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "bench/bench_timing.hpp"
#include "client/core/base/base64.hpp"
#include "relay_wire/event.hpp"

namespace {

using namespace qm::relay;
namespace base64 = qm::base64;
using qm::bench::best_mb_per_s;

// Heap accounting: every malloc of the process passes through here (the JSON arena and
// every container), so the peak of live heap bytes while one message is read is exact.
std::atomic<long> live_bytes{0};
std::atomic<long> peak_live{0};

void note(long delta) {
  long now = live_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  long peak = peak_live.load(std::memory_order_relaxed);
  while (now > peak && !peak_live.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Peak heap bytes that `body` adds while it runs.
long peak_bytes(const std::function<void()>& body) {
  long start = live_bytes.load();
  peak_live.store(start);
  body();
  return peak_live.load() - start;
}

std::string envelope(const std::string& payload) {
  std::string s = R"({"endpoint_id":"ep-42","session_id":"sess-7","join_id":"join-3","operator_id":"op-1","message":)";
  s += payload;
  s += "}";
  return s;
}

std::string capture_b64(const Bytes& frame) {
  std::string s = R"({"type":"capture_frame","frame_id":9,"codec":"jpeg","width":1920,"height":1080,"payload_len":)";
  s += std::to_string(frame.size());
  s += R"(,"payload_b64":")";
  base64::encode_append(frame, s);
  s += R"(","dirty_x":0,"dirty_y":0,"dirty_w":1920,"dirty_h":1080,"seq":9})";
  return envelope(s);
}

std::string capture_array(const Bytes& frame) {
  std::string s = R"({"type":"capture_frame","frame_id":9,"codec":"jpeg","width":1920,"height":1080,"payload_len":)";
  s += std::to_string(frame.size());
  s += R"(,"payload":[)";
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(frame[i]);
  }
  s += R"(],"seq":9})";
  return envelope(s);
}

std::size_t ours(const std::string& text) {
  auto msg = parse_relay_wire_message(text);
  if (!msg) {
    std::fprintf(stderr, "relay message refused: %s\n", msg.error().text().c_str());
    std::exit(1);
  }
  auto event = decode_relay_payload(std::move(msg->message));
  if (!event) {
    std::fprintf(stderr, "payload refused: %s\n", event.error().text().c_str());
    std::exit(1);
  }
  return event->index();
}

std::size_t boost_parse(const std::string& text) {
  boost::json::value v = boost::json::parse(text);
  return v.is_object() ? v.as_object().size() : 0;
}

volatile std::size_t sink = 0;

}  // namespace

int main() {
  std::mt19937 rng(1234);
  std::printf("relay message reading: ours (parse + check + decode) vs boost::json::parse (tree only)\n");
  std::printf("%-8s %-6s %10s %9s %9s %9s %7s %8s %8s %8s\n", "frame", "form", "text MB", "ours", "boost", "b64", "x boost",
              "b64/ours", "peak", "boost pk");
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{16} << 20}) {
    Bytes frame(size);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    for (int form = 0; form < 2; ++form) {
      // The array form is slow and memory-bound; fewer rounds keep the run short.
      int rounds = size >= (std::size_t{8} << 20) ? (form == 0 ? 5 : 2) : size >= (std::size_t{1} << 20) ? 8 : 60;
      std::string text = form == 0 ? capture_b64(frame) : capture_array(frame);
      double mb = static_cast<double>(text.size()) / 1e6;
      double our_rate = best_mb_per_s(text.size(), rounds, [&] { sink = sink + ours(text); });
      double boost_rate = best_mb_per_s(text.size(), rounds, [&] { sink = sink + boost_parse(text); });
      double b64_rate = 0;
      if (form == 0) {
        std::size_t from = text.find("\"payload_b64\":\"") + 15;
        std::string_view b64(text.data() + from, text.find('"', from) - from);
        double rate = best_mb_per_s(b64.size(), rounds, [&] { sink = sink + base64::decode(b64)->size(); });
        // The same time, expressed over the whole message's bytes, for a like-for-like ratio.
        b64_rate = rate * static_cast<double>(text.size()) / static_cast<double>(b64.size());
      }
      // Peak with the message text itself counted, as a multiple of its size.
      long peak = peak_bytes([&] { sink = sink + ours(text); }) + static_cast<long>(text.size());
      long boost_peak = peak_bytes([&] { sink = sink + boost_parse(text); }) + static_cast<long>(text.size());
      char b64_cell[32] = "-";
      char ratio_cell[32] = "-";
      if (form == 0) {
        std::snprintf(b64_cell, sizeof b64_cell, "%.0f", b64_rate);
        std::snprintf(ratio_cell, sizeof ratio_cell, "%.2f", b64_rate / our_rate);
      }
      std::printf("%-8s %-6s %10.2f %9.0f %9.0f %9s %7.2f %8s %7.2fx %7.2fx\n",
                  size >= (std::size_t{1} << 20) ? (std::to_string(size >> 20) + "MiB").c_str()
                                                 : (std::to_string(size >> 10) + "KiB").c_str(),
                  form == 0 ? "base64" : "array", mb, our_rate, boost_rate, b64_cell, our_rate / boost_rate, ratio_cell,
                  static_cast<double>(peak) / static_cast<double>(text.size()),
                  static_cast<double>(boost_peak) / static_cast<double>(text.size()));
    }
  }

  // A typical small message: the pointer payload an endpoint view exchanges.
  std::string small = envelope(R"({"type":"pointer","x":812,"y":440,"buttons":1,"kind":"down","button":0})");
  const int n = 200000;
  double our_small = best_mb_per_s(small.size() * n, 5, [&] {
    for (int i = 0; i < n; ++i) sink = sink + ours(small);
  });
  double boost_small = best_mb_per_s(small.size() * n, 5, [&] {
    for (int i = 0; i < n; ++i) sink = sink + boost_parse(small);
  });
  std::printf("small    pointer %9zu B %8.0f %9.0f %9s %7.2f   (%.0f vs %.0f messages/s)\n", small.size(), our_small,
              boost_small, "-", our_small / boost_small, our_small * 1e6 / static_cast<double>(small.size()),
              boost_small * 1e6 / static_cast<double>(small.size()));

  // The bare codec against Boost.Beast's on the same bytes: decode (ours checks strictly,
  // Beast's stops at the first bad symbol) and encode, MB/s of Base64 text.
  std::printf("\nbare Base64: ours vs boost::beast::detail::base64, MB/s of Base64 text\n");
  std::printf("%-8s %10s %10s %7s %10s %10s %7s\n", "frame", "decode", "beast", "ratio", "encode", "beast", "ratio");
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{16} << 20}) {
    Bytes frame(size);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64::encode(frame);
    const int rounds = size >= (std::size_t{8} << 20) ? 10 : size >= (std::size_t{1} << 20) ? 40 : 400;
    Bytes out(frame.size() + 3);
    double dec = best_mb_per_s(text.size(), rounds, [&] { sink = sink + *base64::decode_into(text, out.data()); });
    double beast_dec = best_mb_per_s(text.size(), rounds, [&] {
      sink = sink + boost::beast::detail::base64::decode(out.data(), text.data(), text.size()).first;
    });
    std::string enc_out(text.size(), '\0');
    double enc = best_mb_per_s(text.size(), rounds, [&] {
      enc_out.clear();
      base64::encode_append(frame, enc_out);
      sink = sink + enc_out.size();
    });
    double beast_enc = best_mb_per_s(text.size(), rounds, [&] {
      sink = sink + boost::beast::detail::base64::encode(enc_out.data(), frame.data(), frame.size());
    });
    std::printf("%-8s %10.0f %10.0f %7.2f %10.0f %10.0f %7.2f\n",
                size >= (std::size_t{1} << 20) ? (std::to_string(size >> 20) + "MiB").c_str()
                                               : (std::to_string(size >> 10) + "KiB").c_str(),
                dec, beast_dec, dec / beast_dec, enc, beast_enc, enc / beast_enc);
  }

  std::printf("columns: MB/s of message text; x boost = ours / boost; b64/ours = how many times faster a bare\n"
              "Base64 decode of the frame text is than the whole read; peak = memory held at once while\n"
              "reading (heap peak + the text), as a multiple of the text size\n");
  return 0;
}

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  if (p) note(static_cast<long>(malloc_usable_size(p)));
  return p;
}
void* calloc(std::size_t n, std::size_t m) {
  void* p = __libc_calloc(n, m);
  if (p) note(static_cast<long>(malloc_usable_size(p)));
  return p;
}
void* realloc(void* old, std::size_t n) {
  long before = old ? static_cast<long>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (p) note(static_cast<long>(malloc_usable_size(p)) - before);
  else if (n == 0) note(-before);
  return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  if (p) note(static_cast<long>(malloc_usable_size(p)));
  return p;
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  if (!p) return 12;
  note(static_cast<long>(malloc_usable_size(p)));
  *out = p;
  return 0;
}
void free(void* p) {
  if (p) note(-static_cast<long>(malloc_usable_size(p)));
  __libc_free(p);
}
}
