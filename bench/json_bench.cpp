// JSON reader speed against Boost.JSON on the same bytes in the same run.
//
// (a) control messages: many small documents (Hello, Welcome with abilities and ICE
//     entries, Ping, Pong), parsed one by one;
// (b) a relay-sized envelope holding a frame payload as a 16 MiB base64 string;
// (c) a file chunk: 64 KiB of data as channel 4's array of decimal numbers, read with
//     deserialize_file_msg (its one-pass path) and with the general reader it falls
//     back on, and written with serialize_file_msg and with the general writer.
//
// Like for like: our value tree against boost::json::parse (default allocator) and
// against boost::json::parser on a reused monotonic resource; our typed reading
// (parse_control_msg; the relay message's own record tables, which also decode the
// frame's Base64 as they read it) is printed beside them. Figures are
// MB/s of input, best of several rounds; ratios are ours / Boost's.

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "client/core/files/file_msg.hpp"
#include "client/core/json/json.hpp"
#include "client/core/link/control_msg.hpp"
#include "relay_wire/payload.hpp"

namespace bench {

using namespace qm;
using qm::bench::best_mb_per_s;

std::vector<std::string> control_messages() {
  ControlMsg::Welcome w;
  w.geometry = {1920, 1080};
  w.channels = {0, 1, 2, 3, 4, 8, 9};
  w.abilities.print = w.abilities.clipboard_copy_out = w.abilities.clipboard_paste_in = true;
  w.abilities.file_download = w.abilities.file_upload = w.abilities.chat = true;
  w.client_preferences.client_instruction = "Use the drawer on the right to move files.";
  w.ice_servers.push_back({{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt, CredentialType::Password, std::nullopt});
  w.ice_servers.push_back({{"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:443"},
                           "1700000000:operator-7",
                           "c2VjcmV0LWNyZWRlbnRpYWw=",
                           CredentialType::Oauth,
                           1700003600});
  std::vector<ControlMsg> msgs = {
      ControlMsg::Hello{"3f2a9c1e-5b7d-4e8a-9c3f-1a2b3c4d5e6f", "cap.eyJzaWQiOiIzZjJhIn0.c2lnbmF0dXJl", 1, {}, {}},
      w,
  };
  for (std::uint64_t n = 1; n <= 6; ++n) {
    msgs.push_back(ControlMsg::Ping{n, 1765929600000000 + n * 2000000});
    msgs.push_back(ControlMsg::Pong{n, 1765929600000000 + n * 2000000});
  }
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(json::to_text(m));
  return out;
}

std::string relay_document(std::size_t b64_bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64(b64_bytes, 'A');
  std::uint32_t x = 12345;
  for (char& c : b64) {
    x = x * 1103515245 + 12345;
    c = alphabet[(x >> 16) & 63];
  }
  return R"({"endpoint_id":"ep-0001","session_id":"sess-7f3a","join_id":"join-19","operator_id":"op-42",)"
         R"("message":{"type":"capture_frame","frame_id":1234,"codec":"h264","width":1920,"height":1080,)"
         R"("payload_len":)" +
         std::to_string(b64_bytes / 4 * 3) + R"(,"payload_b64":")" + b64 + R"(","seq":99,"enc":false}})";
}

std::size_t sink = 0;  // keeps results observable

void report(const char* what, double ours, const char* ref_name, double ref) {
  std::printf("  %-34s %9.1f MB/s   %-28s %9.1f MB/s   ratio %.2f\n", what, ours, ref_name, ref, ours / ref);
}

}  // namespace bench

int main() {
  using namespace bench;
  namespace bj = boost::json;

  // (a) Control messages.
  const auto docs = control_messages();
  std::size_t set_bytes = 0;
  for (const auto& d : docs) set_bytes += d.size();
  const int reps = 4000;
  const std::size_t total = set_bytes * reps;
  const int rounds = 7;

  double tree = best_mb_per_s(total, rounds, [&] {
    for (int i = 0; i < reps; ++i) {
      for (const auto& d : docs) {
        auto doc = json::parse(d);
        sink += doc->root().size();
      }
    }
  });
  double typed = best_mb_per_s(total, rounds, [&] {
    for (int i = 0; i < reps; ++i) {
      for (const auto& d : docs) sink += parse_control_msg(std::string_view(d))->index();
    }
  });
  double boost_default = best_mb_per_s(total, rounds, [&] {
    for (int i = 0; i < reps; ++i) {
      for (const auto& d : docs) sink += bj::parse(d).as_object().size();
    }
  });
  unsigned char buffer[8192];
  double boost_mono = best_mb_per_s(total, rounds, [&] {
    bj::parser p;
    for (int i = 0; i < reps; ++i) {
      for (const auto& d : docs) {
        bj::monotonic_resource mr(buffer, sizeof buffer);
        p.reset(&mr);
        p.write(d);
        sink += p.release().as_object().size();
      }
    }
  });
  std::printf("control messages: %zu documents of %zu bytes on average, %zu MB per round\n", docs.size(),
              set_bytes / docs.size(), total / 1000000);
  report("our value tree", tree, "boost::json::parse", boost_default);
  report("our value tree", tree, "boost parser + monotonic", boost_mono);
  report("our typed read (parse_control_msg)", typed, "boost parser + monotonic", boost_mono);

  // (b) Relay envelope with a 16 MiB base64 frame.
  const std::string relay = relay_document(16u << 20);
  const int big_rounds = 9;
  double big_tree = best_mb_per_s(relay.size(), big_rounds, [&] {
    auto doc = json::parse(relay);
    sink += doc->root().size();
  });
  double big_typed = best_mb_per_s(relay.size(), big_rounds, [&] {
    auto env = json::read_text<relay::QelRelayWireMessage>(relay);
    sink += std::get<relay::payload::CaptureFrame>(env->message).payload_b64->decoded_len;
  });
  double big_boost = best_mb_per_s(relay.size(), big_rounds, [&] {
    auto v = bj::parse(relay);
    sink += v.as_object().size();
  });
  // A buffer that holds the whole tree, so the resource never has to grow.
  std::vector<unsigned char> arena(64u << 20);
  double big_boost_mono = best_mb_per_s(relay.size(), big_rounds, [&] {
    bj::monotonic_resource mr(arena.data(), arena.size());
    bj::parser p;
    p.reset(&mr);
    p.write(relay);
    sink += p.release().as_object().size();
  });
  std::printf("relay envelope: %zu bytes (16 MiB base64 payload)\n", relay.size());
  report("our value tree", big_tree, "boost::json::parse", big_boost);
  report("our value tree", big_tree, "boost parser + monotonic", big_boost_mono);
  report("our typed read (+ Base64 decode)", big_typed, "boost::json::parse", big_boost);

  // (c) A full file chunk of random bytes.
  Chunk chunk{"dl-7f3a-0001", 41, std::vector<std::uint8_t>(kFileChunkBytes)};
  std::uint32_t x = 99;
  for (auto& b : chunk.data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  const std::vector<std::uint8_t> chunk_bytes = serialize_file_msg(chunk);
  const std::string chunk_text(chunk_bytes.begin(), chunk_bytes.end());
  const int chunk_reps = 20, chunk_rounds = 7;
  const std::size_t chunk_total = chunk_text.size() * chunk_reps;
  auto data_rate = [&](double text_mb_per_s) { return text_mb_per_s * kFileChunkBytes / chunk_text.size(); };
  double chunk_read = best_mb_per_s(chunk_total, chunk_rounds, [&] {
    for (int i = 0; i < chunk_reps; ++i) sink += std::get<Chunk>(*deserialize_file_msg(chunk_bytes)).data.size();
  });
  double chunk_general = best_mb_per_s(chunk_total, chunk_rounds, [&] {
    for (int i = 0; i < chunk_reps; ++i) {
      sink += std::get<Chunk>(*detail::deserialize_file_msg_in_general(chunk_bytes)).data.size();
    }
  });
  double chunk_boost = best_mb_per_s(chunk_total, chunk_rounds, [&] {
    bj::monotonic_resource mr(arena.data(), arena.size());
    bj::parser p;
    for (int i = 0; i < chunk_reps; ++i) {
      mr.release();
      p.reset(&mr);
      p.write(chunk_text);
      sink += p.release().as_object().size();
    }
  });
  double chunk_write = best_mb_per_s(chunk_total, chunk_rounds, [&] {
    for (int i = 0; i < chunk_reps; ++i) sink += serialize_file_msg(chunk).size();
  });
  double chunk_write_general = best_mb_per_s(chunk_total, chunk_rounds, [&] {
    for (int i = 0; i < chunk_reps; ++i) sink += json::to_text(FileMsg(chunk)).size();
  });
  std::printf("file chunk: %zu bytes of JSON for 64 KiB of data (data MB/s = text MB/s x %.3f)\n", chunk_text.size(),
              static_cast<double>(kFileChunkBytes) / chunk_text.size());
  report("deserialize_file_msg", chunk_read, "our general reader", chunk_general);
  report("deserialize_file_msg", chunk_read, "boost parser + monotonic", chunk_boost);
  report("serialize_file_msg", chunk_write, "our general writer", chunk_write_general);
  std::printf(
      "  chunk data read: %.1f MB/s (general reader %.1f MB/s); written: %.1f MB/s (general writer %.1f MB/s)\n",
      data_rate(chunk_read), data_rate(chunk_general), data_rate(chunk_write), data_rate(chunk_write_general));

  std::printf("(checksum %zu)\n", sink);
  return 0;
}
