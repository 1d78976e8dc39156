/*
 * Checks the JSON form of the file transfer messages in both directions, and the SHA-256 helper
 * beside it. Fixed texts pin what is written, what is accepted and what is refused. Chunks get the
 * most attention, because they have a fast reader beside the general one:
 * expect_read_as_in_general gives the same text to both and demands the same value or the same
 * error text. The chunk tests use it on odd heads, cut texts, faults at many places and large
 * data.
 */
#include "client/core/files/file_msg.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "client/core/files/sha256.hpp"

namespace qm {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each case is checked both ways: the message must give exactly this text, and the text must give
// back an equal message.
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
  // Members may come in any order, unknown ones are skipped, and a null reason equals an absent
  // one. A message may also be an array, with the kind first and the fields after it in order:
  // ["ack","x",2] is the ack of "x" with seq 2.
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
    // ASSERT stops the test here, because value() below needs a result that holds a message.
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().text();
    EXPECT_EQ(m.value(), c.want) << c.text;
  }
}

TEST(FileMsg, RefusesWhatIsNotExactlyOneMessage) {
  // Each text breaks one rule. Kinds are case-sensitive and must be known, a repeated member is
  // refused even with an equal value, and integers must fit their type: 256 is one past a byte,
  // 4294967296 one past 32 bits. 1e2 is refused although it stands for a whole number. The array
  // form must have exactly the right number of items, and nothing but blanks may follow the
  // message.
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

// The data text is pasted in as it is, so that a case can hold a malformed array. The head is
// fixed to "t1" and 3, which the tests compare against.
std::string chunk_text(std::string_view data) {
  return std::string(R"({"kind":"chunk","transfer_id":"t1","seq":3,"data":)") + std::string(data) + "}";
}

// Chunks have a one-pass reader of their own; what it reads, and every fault with its
// text and place, must be what the general reader gives.
void expect_read_as_in_general(const std::string& text) {
  const auto fast = deserialize_file_msg(bytes(text));
  const auto general = detail::deserialize_file_msg_in_general(bytes(text));
  // Both readers must agree on success first, since the branches below take the value or the error
  // from both. A failed ASSERT leaves only this helper; the calling test goes on with its next
  // text.
  ASSERT_EQ(fast.ok(), general.ok()) << text;
  if (fast.ok()) {
    EXPECT_EQ(fast.value(), general.value()) << text;
  } else {
    EXPECT_EQ(fast.error().text(), general.error().text()) << text;
  }
}

TEST(FileMsg, ChunkDataReadsExactlyAsJsonAllows) {
  struct Case {
    std::string data;
    std::optional<std::vector<std::uint8_t>> want;  // nothing: refused
  };
  // Blanks are the four JSON ones, so a form feed is refused. Values stop at 255: "[2550]" begins
  // like a valid item but has one digit too many. "[1" and "[1," are followed by the closing brace
  // of chunk_text, so there the array itself is never closed.
  const Case cases[] = {
      {"[]", std::vector<std::uint8_t>{}},
      {"[ ]", std::vector<std::uint8_t>{}},
      {"[\n\t\r ]", std::vector<std::uint8_t>{}},
      {"[0]", std::vector<std::uint8_t>{0}},
      {"[0,0,255,9,10,99,100,199]", std::vector<std::uint8_t>{0, 0, 255, 9, 10, 99, 100, 199}},
      {"[ 1 , 2 ,\n3\t,\r\n4 ]", std::vector<std::uint8_t>{1, 2, 3, 4}},
      {"[1] \n", std::vector<std::uint8_t>{1}},
      // Leading zeros, as JSON forbids them.
      {"[01]", std::nullopt},
      {"[00]", std::nullopt},
      {"[0,007]", std::nullopt},
      // Out of range, signed, fractional or exponent forms.
      {"[256]", std::nullopt},
      {"[999]", std::nullopt},
      {"[1000]", std::nullopt},
      {"[2550]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[-0]", std::nullopt},
      {"[+1]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1.0]", std::nullopt},
      {"[1e2]", std::nullopt},
      {"[1E2]", std::nullopt},
      {"[0x1]", std::nullopt},
      // Leading, inner and trailing junk.
      {"[,1]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"[x1]", std::nullopt},
      {"[1,\"2\"]", std::nullopt},
      {"[[1]]", std::nullopt},
      {"[1,[2]]", std::nullopt},
      {"[1,null]", std::nullopt},
      {"[1\f]", std::nullopt},
      {"[1", std::nullopt},
      {"[1,", std::nullopt},
      {"[1]]", std::nullopt},
      {"[1]x", std::nullopt},
      {"\"AAEC\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = chunk_text(c.data);
    auto m = deserialize_file_msg(bytes(text));
    if (c.want) {
      ASSERT_TRUE(m.ok()) << text << ": " << m.error().text();
      // FileMsg is named so that both sides have the same type; the id and seq come from
      // chunk_text.
      EXPECT_EQ(m.value(), FileMsg(Chunk{"t1", 3, *c.want})) << text;
    } else {
      EXPECT_FALSE(m.ok()) << text;
    }
    // The table fixes the right answer and this call the agreement of the two readers. Neither
    // implies the other, since two readers could share one mistake.
    expect_read_as_in_general(text);
  }
}

TEST(FileMsg, ChunkHeadsOutsideThePlainFormReadAsInGeneral) {
  // These texts leave the plain layout in one place or another: seq at and past its limit, a stray
  // quote, raw UTF-8, a broken or control byte in the id, added or repeated members, blanks,
  // another member order, and the array form. The literal with the two-byte character is split
  // before the "1" because a hexadecimal escape would otherwise take that digit in too.
  const std::string texts[] = {
      R"({"kind":"chunk","transfer_id":"t1","seq":0,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":4294967295,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":4294967296,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":99999999999,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":00,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":01,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1.0,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1e2,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":-1,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t"1","seq":1,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"té1","seq":1,"data":[1]})",
      "{\"kind\":\"chunk\",\"transfer_id\":\"t\xc3\xa9"
      "1\",\"seq\":1,\"data\":[1]}",
      "{\"kind\":\"chunk\",\"transfer_id\":\"t\xff\",\"seq\":1,\"data\":[1]}",
      "{\"kind\":\"chunk\",\"transfer_id\":\"t\x01\",\"seq\":1,\"data\":[1]}",
      R"({"kind":"chunk","transfer_id":"","seq":1,"data":[1]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1],"extra":[2]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1],"data":[2]})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1] , "x":0})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1] })",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1]} )",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1]}})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1])",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":[1]} x)",
      R"({"kind":"chunk","transfer_id":"t1","seq":1,"data":{}})",
      R"({"kind":"chunk","transfer_id":"t1","seq":1})",
      R"({"kind":"chunk","transfer_id":"t1"})",
      R"( {"kind":"chunk","transfer_id":"t1","seq":1,"data":[1]})",
      R"({ "kind" : "chunk" , "transfer_id" : "t1" , "seq" : 1 , "data" : [ 1 ] })",
      R"({"transfer_id":"t1","seq":1,"data":[1],"kind":"chunk"})",
      R"(["chunk","t1",1,[1,2]])",
  };
  // Only agreement is asked for here; whether a given text is valid is left to the general reader.
  for (const std::string& text : texts) expect_read_as_in_general(text);
  // Every cut of a chunk is refused as the general reader refuses it.
  const std::string whole = R"({"kind":"chunk","transfer_id":"t1","seq":12,"data":[0,17,255]})";
  // The lengths run from 0 to one short of the whole, so the last cut lacks only the closing
  // brace.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    expect_read_as_in_general(whole.substr(0, n));
    // Checked apart from the agreement, which would also hold if both readers accepted a cut text.
    EXPECT_FALSE(deserialize_file_msg(bytes(whole.substr(0, n))).ok()) << n;
  }
}

TEST(FileMsg, ChunkFaultsAnywhereInALongArrayReadAsInGeneral) {
  // Long enough for the reader's 64-character blocks; each fault at every item in turn,
  // so that it falls at a block's start, inside one and across two.
  std::vector<std::string> items;
  // Steps of 37 modulo 256 give 0, 37, 74, 111 and so on, 3 after 222. The items thus have one,
  // two or three digits, and their commas do not fall at a fixed distance.
  for (unsigned i = 0; i < 90; ++i) items.push_back(std::to_string(i * 37 % 256));
  // The empty entry leaves a gap between commas: "[,37" at the first place, ",," inside and ",]"
  // at the end. The last two entries are no faults but a valid 7 with a blank beside it.
  const std::string_view faults[] = {"00", "01", "007", "256", "999", "1000", "", "-1", "1.5", "1e2", " 7", "7 "};
  for (std::string_view fault : faults) {
    for (std::size_t at = 0; at < items.size(); ++at) {
      std::string data = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) data += ",";
        data += i == at ? std::string(fault) : items[i];
      }
      const std::string text = chunk_text(data + "]");
      expect_read_as_in_general(text);
      // True only for the entries that hold both a blank and something else, " 7" and "7 ". The
      // empty entry has no blank and so goes to the refused branch.
      if (fault.find_first_not_of(' ') != std::string_view::npos && fault.find(' ') != std::string_view::npos) {
        EXPECT_TRUE(deserialize_file_msg(bytes(text)).ok()) << text;  // blanks are allowed
      } else {
        EXPECT_FALSE(deserialize_file_msg(bytes(text)).ok()) << text;
      }
    }
  }
}

TEST(FileMsg, ChunksOfAnySizeWriteAndReadAsInGeneral) {
  // One item of each byte value, so that every decimal form from 0 to 255 is written and read
  // once.
  std::vector<std::uint8_t> every(256);
  for (unsigned v = 0; v < 256; ++v) every[v] = static_cast<std::uint8_t>(v);
  std::vector<std::uint8_t> full(kFileChunkBytes);
  std::uint32_t x = 1;
  // A fixed seed makes the bytes the same on each run. The 32-bit product wraps by design, and the
  // shift takes bits from the middle: the first state is 1103527590, which gives the byte 198.
  for (auto& b : full) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  // 255 has the longest decimal form, three digits and a comma, so the 1048579 bytes become about
  // 4 MiB of text. The odd 3 keeps the count off a round block size.
  const std::vector<std::uint8_t> huge((std::size_t{1} << 20) + 3, 255);  // far past the uploader's size
  const Chunk chunks[] = {
      {"t1", 0, {}}, {"t1", 1, {7}}, {"a\"b\\c\n", 2, every}, {"t1", 4294967295u, full}, {"t1", 5, huge},
  };
  for (const Chunk& c : chunks) {
    const std::string text = file_msg_text(c);
    // The direct chunk writer must give the same text as the general JSON writer, also for an id
    // that needs escapes.
    EXPECT_EQ(text, json::to_text(FileMsg(c))) << c.transfer_id;
    EXPECT_EQ(serialize_file_msg(c), bytes(text));
    auto back = deserialize_file_msg(bytes(text));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), FileMsg(c));
    // The comparison with the general reader is made for the data size of a full chunk; the huge
    // one gets it below, in its faulty form.
    if (c.data.size() == full.size()) expect_read_as_in_general(text);
  }
  // A huge chunk that goes wrong only at its very end.
  std::string late = file_msg_text(Chunk{"t1", 5, huge});
  // Two characters from the end is just before "]}", so the array now ends in 255,256 and only its
  // last item is out of range.
  late.insert(late.size() - 2, ",256");
  EXPECT_FALSE(deserialize_file_msg(bytes(late)).ok());
  expect_read_as_in_general(late);
}

TEST(FileMsg, KindNamesAreExact) {
  // The value is the zero-based place of the kind in the message list. The error for an unknown
  // kind must quote it and also name the known ones.
  EXPECT_EQ(identify_file_msg_kind("offer-download").value(), 1u);
  EXPECT_EQ(identify_file_msg_kind("complete").value(), 6u);
  auto bad = identify_file_msg_kind("Ack");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("`Ack`"), std::string::npos);
  EXPECT_NE(bad.error().find("`offer-upload`"), std::string::npos);
}

TEST(FileMsg, ReaderErrorsAreRedactedBeforeLogging) {
  // Both the id and the wrongly typed seq contain "secret", so a single search of the redacted
  // text covers either of them leaking.
  auto m = deserialize_file_msg(bytes(R"({"kind":"chunk","transfer_id":"secret-name","seq":"secret","data":[]})"));
  ASSERT_FALSE(m.ok());
  const std::string logged = redacted_reader_error(m.error().text());
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

TEST(Sha256, HexIsLowercaseHighNibbleFirst) {
  Sha256Digest d{};
  // 0x0F and 0xA0 tell the nibble order apart: high first gives "0fa0", low first would give
  // "f00a".
  d[0] = 0x0F;
  d[1] = 0xA0;
  const std::string hex = sha256_hex(d);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(hex.starts_with("0fa0"));
  EXPECT_EQ(sha256_hex(Sha256::of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "a" and then "bc" must give the digest of "abc", which shows that update carries its state
  // from piece to piece.
  Sha256 h;
  h.update(bytes("a"));
  h.update(bytes("bc"));
  EXPECT_EQ(sha256_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm
