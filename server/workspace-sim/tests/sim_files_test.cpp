// The stand-in reads an upload chunk in the client's compact form on a fast path and any
// other form with its general JSON reader: both must take the same bytes and give the
// same answers, or a client test would pass or fail on which path the stand-in took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_files.hpp"

namespace qm::sim {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::string> feed(SimFiles& files, const std::string& text) {
  MuxFrameRecord frame;
  frame.channel = 4;
  frame.payload = bytes_of(text);
  std::vector<std::string> answers;
  for (const auto& [channel, payload] : files.on_frame(frame)) answers.emplace_back(payload.begin(), payload.end());
  return answers;
}

TEST(SimFiles, UploadChunksReadTheSameInEveryForm) {
  struct Case {
    const char* what;
    std::string chunk;                  // seq 0 of upload "u" (3 bytes declared)
    std::vector<std::uint8_t> taken;    // what the stand-in keeps
    bool acked;
  };
  const std::vector<Case> cases = {
      {"compact", R"({"kind":"chunk","transfer_id":"u","seq":0,"data":[0,7,255]})", {0, 7, 255}, true},
      {"blanks", R"({"kind":"chunk","transfer_id":"u","seq":0,"data":[ 0, 7 ,255 ] })", {0, 7, 255}, true},
      {"escaped id", R"({"kind":"chunk","transfer_id":"\u0075","seq":0,"data":[0,7,255]})", {0, 7, 255}, true},
      {"keys in another order", R"({"seq":0,"data":[0,7,255],"kind":"chunk","transfer_id":"u"})", {0, 7, 255}, true},
      {"empty", R"({"kind":"chunk","transfer_id":"u","seq":0,"data":[]})", {}, true},
      {"a leading zero is no JSON", R"({"kind":"chunk","transfer_id":"u","seq":0,"data":[0,07,255]})", {}, false},
      {"a wrong seq", R"({"kind":"chunk","transfer_id":"u","seq":1,"data":[0,7,255]})", {}, false},
      {"over the declared size", R"({"kind":"chunk","transfer_id":"u","seq":0,"data":[0,7,255,1]})", {}, false},
      {"another id", R"({"kind":"chunk","transfer_id":"v","seq":0,"data":[0,7,255]})", {}, false},
      {"cut short", R"({"kind":"chunk","transfer_id":"u","seq":0,"data":[0,7,25)", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto files = std::make_shared<SimFiles>();
    const auto accepted = feed(*files, R"({"kind":"offer-upload","transfer_id":"u","filename":"u.bin","size":3,"sha256":"x"})");
    ASSERT_EQ(accepted.size(), 1u);
    const auto answers = feed(*files, c.chunk);
    const auto upload = files->upload_named("u.bin");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->bytes, c.taken);
    const bool acked = answers.size() == 1 && answers[0].find(R"("kind":"ack")") != std::string::npos;
    EXPECT_EQ(acked, c.acked) << (answers.empty() ? "no answer" : answers[0]);
  }
}

}  // namespace
}  // namespace qm::sim
