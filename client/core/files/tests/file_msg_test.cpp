#include "client/core/files/file_msg.hpp"

#include <gtest/gtest.h>

#include "client/core/files/sha256.hpp"

namespace qm {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FileMsg, WritesCompactGoldenBytes) {
  struct Case {
    FileMsg msg;
    std::string_view text;
  };
  const Case cases[] = {
      {Accept{"t1"}, R"({"kind":"accept","transfer_id":"t1"})"},
      {Chunk{"t1", 3, {137, 80, 78, 71}}, R"({"kind":"chunk","transfer_id":"t1","seq":3,"data":[137,80,78,71]})"},
      {Chunk{"t1", 0, {}}, R"({"kind":"chunk","transfer_id":"t1","seq":0,"data":[]})"},
      {Complete{"t", true, std::nullopt}, R"({"kind":"complete","transfer_id":"t","success":true})"},
      {Complete{"t", false, ""}, R"({"kind":"complete","transfer_id":"t","success":false,"reason":""})"},
      {Reject{"t", "no-ability"}, R"({"kind":"reject","transfer_id":"t","reason":"no-ability"})"},
      {OfferUpload{"nx-0-1", "a\"b\nc\x01", 18446744073709551615ULL, "ab"},
       R"({"kind":"offer-upload","transfer_id":"nx-0-1","filename":"a\"b\nc\u0001","size":18446744073709551615,"sha256":"ab"})"},
      {Ack{"t", 4294967295U}, R"({"kind":"ack","transfer_id":"t","seq":4294967295})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_msg_text(c.msg), c.text);
    auto back = deserialize_file_msg(bytes(c.text));
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back.value(), c.msg) << c.text;
  }
}

TEST(FileMsg, ReadsTolerantlyAsToMembers) {
  struct Case {
    std::string_view text;
    FileMsg want;
  };
  const Case cases[] = {
      {R"({"transfer_id":"x","seq":7,"kind":"ack","extra":{"a":[1]}})", Ack{"x", 7}},
      {R"({"kind":"complete","transfer_id":"x","success":false,"reason":null})", Complete{"x", false, std::nullopt}},
      {R"({"kind":"complete","transfer_id":"x","success":false})", Complete{"x", false, std::nullopt}},
      {"{\"kind\":\"accept\",\"transfer_id\":\"x\"}\n", Accept{"x"}},
      {R"(["ack","x",2])", Ack{"x", 2}},
      {R"(["offer-download","d","f.txt",5,"00"])", OfferDownload{"d", "f.txt", 5, "00"}},
  };
  for (const auto& c : cases) {
    auto m = deserialize_file_msg(bytes(c.text));
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().text();
    EXPECT_EQ(m.value(), c.want) << c.text;
  }
}

TEST(FileMsg, RefusesWhatIsNotExactlyOneMessage) {
  const std::string_view bad[] = {
      R"({"kind":"Chunk","transfer_id":"x","seq":0,"data":[]})",
      R"({"kind":"cancel","transfer_id":"x"})",
      R"({"transfer_id":"x"})",
      R"({"kind":"accept","kind":"accept","transfer_id":"x"})",
      R"({"kind":"accept","transfer_id":"x","transfer_id":"y"})",
      R"({"kind":"chunk","transfer_id":"x","seq":0,"data":[256]})",
      R"({"kind":"chunk","transfer_id":"x","seq":0,"data":[-1]})",
      R"({"kind":"chunk","transfer_id":"x","seq":0,"data":[1.5]})",
      R"({"kind":"chunk","transfer_id":"x","seq":0,"data":"AAEC"})",
      R"({"kind":"ack","transfer_id":"x","seq":4294967296})",
      R"({"kind":"ack","transfer_id":"x","seq":1e2})",
      R"({"kind":"offer-download","transfer_id":"x","filename":"f","size":-1,"sha256":""})",
      R"({"kind":"complete","transfer_id":"x","success":1})",
      R"({"kind":"accept","transfer_id":7})",
      R"({"kind":0,"transfer_id":"x"})",
      "{\"kind\":\"accept\",\"transfer_id\":\"x\"}x",
      R"(["ack","x"])",
      R"(["ack","x",1,2])",
      "",
      "[]",
      "null",
  };
  for (auto text : bad) EXPECT_FALSE(deserialize_file_msg(bytes(text)).ok()) << text;
}

TEST(FileMsg, KindNamesAreExact) {
  EXPECT_EQ(identify_file_msg_kind("offer-download").value(), 1u);
  EXPECT_EQ(identify_file_msg_kind("complete").value(), 6u);
  auto bad = identify_file_msg_kind("Ack");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("`Ack`"), std::string::npos);
  EXPECT_NE(bad.error().find("`offer-upload`"), std::string::npos);
}

TEST(FileMsg, ReaderErrorsAreRedactedBeforeLogging) {
  auto m = deserialize_file_msg(bytes(R"({"kind":"chunk","transfer_id":"secret-name","seq":"secret","data":[]})"));
  ASSERT_FALSE(m.ok());
  const std::string logged = redacted_reader_error(m.error().text());
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

TEST(Sha256, HexIsLowercaseHighNibbleFirst) {
  Sha256Digest d{};
  d[0] = 0x0F;
  d[1] = 0xA0;
  const std::string hex = sha256_hex(d);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(hex.starts_with("0fa0"));
  EXPECT_EQ(sha256_hex(Sha256::of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update(bytes("a"));
  h.update(bytes("bc"));
  EXPECT_EQ(sha256_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm
