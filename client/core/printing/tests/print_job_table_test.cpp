/*
 * Checks how base64 chunks of a print job are gathered into one document. A job is registered
 * under an id, chunks are appended with sequence numbers starting at 0, and the chunk flagged as
 * last hands back the finished job and takes it out of the table. An append gives back a variant
 * holding a pending mark, the completed job or an error, and the tests compare the error's text in
 * full. The table is a plain value passed to free functions, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include "client/core/base/base64.hpp"
#include "client/core/printing/print_job_table.hpp"

namespace qm {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string b64(std::string_view s) { return base64::encode(bytes(s)); }

// Gives a fixed text when there was no error, so an unexpected success shows up as a failed
// comparison instead of a null dereference.
std::string error_text(const AppendResult& r) {
  const auto* e = std::get_if<PrintError>(&r);
  return e ? e->text() : std::string("(no error)");
}

PrintJobTable table_with(const std::string& id) {
  PrintJobTable t;
  register_print_job(t, id, "P", "application/pdf", "T", PrintOptions{true, false, 2, "na_legal_8.5x14in"});
  return t;
}

// The chunk's bytes as the finished document, or the refusal's text.
std::string chunk_outcome(std::string_view data_b64) {
  // One chunk with sequence 0, flagged as last, so the outcome is either the whole document or a
  // refusal. The "!" keeps a refusal apart from a document with the same text.
  auto t = table_with("j");
  auto r = append_print_chunk(t, "j", 0, data_b64, true);
  if (const auto* done = std::get_if<CompletedPrintJob>(&r)) return std::string(done->data.begin(), done->data.end());
  return "!" + error_text(r);
}

TEST(PrintJobTable, ChunkBase64IsStrictWithItsFourDescriptions) {
  // A bad symbol is named by its byte value and offset, and is reported ahead of a bad length: "Q
  // Q==" has 5 characters but fails on the space. Leftover bits must be zero: in "QR==" the R is
  // 17, binary 010001, and its low four bits belong to no byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QQ", "!decode: base64: Invalid padding"},
      {"QQ=", "!decode: base64: Invalid padding"},
      {"QUJD====", "!decode: base64: Invalid padding"},
      {"QUI", "!decode: base64: Invalid padding"},
      {"QQ\n==", "!decode: base64: Invalid symbol 10, offset 2."},
      {"Q Q==", "!decode: base64: Invalid symbol 32, offset 1."},
      {"QQ-_", "!decode: base64: Invalid symbol 45, offset 2."},
      {"QQ=A", "!decode: base64: Invalid symbol 65, offset 3."},
      {"QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD\r\n", "!decode: base64: Invalid symbol 13, offset 48."},
      {"QUJDQ", "!decode: base64: Invalid input length: 5"},
      {"QR==", "!decode: base64: Invalid last symbol 82, offset 1."},
      {"QUJ=", "!decode: base64: Invalid last symbol 74, offset 2."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(chunk_outcome(in), want) << in;
  // The last string holds a zero byte, so its length of 3 is given explicitly.
  for (std::string s : {std::string(), std::string("a"), std::string("abcd"), std::string("\xff\x00\x10", 3)}) EXPECT_EQ(chunk_outcome(b64(s)), s);
}

TEST(PrintJobTable, ChunksInOrderMakeTheDocumentAndTheJobLeaves) {
  auto t = table_with("j");
  EXPECT_TRUE(std::holds_alternative<ChunkPending>(append_print_chunk(t, "j", 0, b64("%PDF-"), false)));
  EXPECT_TRUE(std::holds_alternative<ChunkPending>(append_print_chunk(t, "j", 1, b64("1.4 "), false)));
  auto r = append_print_chunk(t, "j", 2, b64("end"), true);
  auto* done = std::get_if<CompletedPrintJob>(&r);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(std::string(done->data.begin(), done->data.end()), "%PDF-1.4 end");
  EXPECT_EQ(done->options, (PrintOptions{true, false, 2, "na_legal_8.5x14in"}));
  EXPECT_EQ(done->title, "T");
  EXPECT_TRUE(t.jobs.empty());
}

TEST(PrintJobTable, RefusalsAndWhatTheyLeave) {
  auto t = table_with("j");
  EXPECT_EQ(error_text(append_print_chunk(t, "k", 0, "", false)), "decode: unknown job k");
  EXPECT_EQ(error_text(append_print_chunk(t, "j", 1, "", false)), "decode: out-of-order chunk: got seq=1 expected 0");
  ASSERT_TRUE(std::holds_alternative<ChunkPending>(append_print_chunk(t, "j", 0, b64("ab"), false)));
  // Sending an accepted chunk again is refused too, not skipped.
  EXPECT_EQ(error_text(append_print_chunk(t, "j", 0, b64("ab"), false)),
            "decode: out-of-order chunk: got seq=0 expected 1");
  // The sequence number is right here, so the check that refuses is the decoding.
  EXPECT_EQ(error_text(append_print_chunk(t, "j", 1, "QQ", false)), "decode: base64: Invalid padding");
  EXPECT_EQ(error_text(append_print_chunk(t, "j", 1, "Q\nQ=", false)), "decode: base64: Invalid symbol 10, offset 1.");
  // None of the refused chunks left bytes or moved the sequence on.
  EXPECT_EQ(t.jobs.at("j").next_seq, 1u);
  EXPECT_EQ(t.jobs.at("j").data.size(), 2u);
  // An empty last chunk finishes with what arrived.
  auto r = append_print_chunk(t, "j", 1, "", true);
  ASSERT_TRUE(std::holds_alternative<CompletedPrintJob>(r));
  EXPECT_EQ(std::get<CompletedPrintJob>(r).data, bytes("ab"));
}

TEST(PrintJobTable, ARepeatedRequestStartsTheJobAgain) {
  auto t = table_with("j");
  ASSERT_TRUE(std::holds_alternative<ChunkPending>(append_print_chunk(t, "j", 0, b64("x"), false)));
  ASSERT_TRUE(std::holds_alternative<ChunkPending>(append_print_chunk(t, "j", 1, b64("y"), false)));
  // Registering the same id drops "x" and "y" and sets the expected sequence back to 0.
  register_print_job(t, "j", "P", "application/pdf", "T", {});
  EXPECT_EQ(error_text(append_print_chunk(t, "j", 2, b64("z"), false)), "decode: out-of-order chunk: got seq=2 expected 0");
  auto r = append_print_chunk(t, "j", 0, b64("z"), true);
  ASSERT_TRUE(std::holds_alternative<CompletedPrintJob>(r));
  EXPECT_EQ(std::get<CompletedPrintJob>(r).data, bytes("z"));
  // Discarding an id that is not in the table does nothing.
  discard_print_job(t, "absent");
  EXPECT_TRUE(t.jobs.empty());
}

TEST(PrintJobTable, TheCapIsInclusiveAndOneByteMoreDropsTheJob) {
  auto t = table_with("j");
  t.max_job_bytes = 6;
  ASSERT_TRUE(std::holds_alternative<ChunkPending>(append_print_chunk(t, "j", 0, b64("abc"), false)));
  ASSERT_TRUE(std::holds_alternative<ChunkPending>(append_print_chunk(t, "j", 1, b64("def"), false)));
  // 3 + 3 bytes just fill the cap and the seventh goes over it. Unlike a refusal for order or
  // decoding, this one removes the job.
  EXPECT_EQ(error_text(append_print_chunk(t, "j", 2, b64("g"), false)),
            "print job too large: job j would reach 7 bytes, over the 6-byte cap");
  EXPECT_TRUE(t.jobs.empty());
  // The default is 100 * 1024 * 1024 bytes.
  EXPECT_EQ(PrintJobTable{}.max_job_bytes, 104857600u);
}

}  // namespace
}  // namespace qm
