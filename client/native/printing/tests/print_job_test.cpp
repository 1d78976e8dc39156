#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "client/core/testing/eventually.hpp"
#include "client/native/platform/fake_spooler.hpp"
#include "client/native/printing/print_job.hpp"

namespace qm::native {
namespace {

using namespace std::chrono_literals;

const std::string kPdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";

struct PrintFixture {
  // Declared first, so it is destroyed last, after the fixture's handles to the board, queue and
  // spooler.
  rt::Runtime runtime;
  std::shared_ptr<PrintBoard> board = std::make_shared<PrintBoard>();
  std::pair<rt::Sender<PrinterFrame>, rt::Receiver<PrinterFrame>> queue = rt::make_channel<PrinterFrame>(32);
  std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>();

  // Puts a job on the board and presses Print for it, as the prompt would.
  PrintSubmission press_print(const std::string& document, std::uint32_t copies, bool two_sided, std::uint8_t paper,
                              std::string printer = "Desk") {
    PendingPrintJob j;
    j.job_id = "job-1";
    j.title = "Quarterly report (final).pdf";
    j.mime_type = "application/pdf";
    // Only the id varies: an empty `printer` gives a selected printer without an id, still shown
    // as "Desk".
    j.printers = {{printer, "Desk", 0, true, true}};
    j.data = std::make_shared<const std::vector<std::uint8_t>>(document.begin(), document.end());
    j.copies = copies;
    j.two_sided = two_sided;
    j.paper = paper;
    {
      // Held for the push alone, so that the prompt call below can lock the board itself;
      // std::mutex is not recursive.
      std::lock_guard<std::mutex> lock(board->mutex);
      board->jobs.push_back(std::move(j));
    }
    auto s = act_on_print_prompt(PrintContext{runtime.handle(), board, queue.first}, true, false);
    // Doesn't end the function on failure, so the next line returns an empty submission instead of
    // dereferencing an empty optional.
    EXPECT_TRUE(s.has_value());
    return s ? *s : PrintSubmission{};
  }
  std::string reply() {
    // Takes one frame off the queue; the time limit turns a missing reply into a text mismatch
    // instead of a hang.
    auto f = queue.second.blocking_recv_for(30s);
    if (!f.ok()) return "(no reply)";
    auto b = encode_printer_frame(*f);
    return std::string(b->begin(), b->end());
  }
  std::string alert() {
    std::lock_guard<std::mutex> lock(board->mutex);
    return board->alert ? board->alert->text : "(none)";
  }
  bool board_empty() {
    std::lock_guard<std::mutex> lock(board->mutex);
    return board->jobs.empty();
  }
};

TEST(PrintJob, EachCopyIsItsOwnJobWithTheChosenSidesAndPaper) {
  PrintFixture f;
  auto s = f.press_print(kPdf, 3, true, 1);
  print_thread_body(s, f.spooler);
  // `bytes` is the size of the document once, not multiplied by the three copies.
  EXPECT_EQ(f.reply(), R"({"op":"job-done","job_id":"job-1","bytes":)" + std::to_string(kPdf.size()) + "}");
  const auto sent = f.spooler->submitted();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.printer, "Desk");
    EXPECT_EQ(c.options, (SpoolerJobOptions{true, "na_letter_8.5x11in", "Quarterly report (final).pdf"}));
    EXPECT_EQ(c.document, kPdf);
    EXPECT_EQ(c.file, sent[0].file);  // written once, reused for every copy
  }
  // The private folder is gone with the document.
  EXPECT_FALSE(std::filesystem::exists(sent[0].file.parent_path()));
  EXPECT_TRUE(f.board_empty());
  // Locked only now, because board_empty() above takes the same mutex.
  std::lock_guard<std::mutex> lock(f.board->mutex);
  EXPECT_EQ(f.board->notices,
            std::vector<std::string>{"Printed \xe2\x80\x9cQuarterly report (final).pdf\xe2\x80\x9d to Desk"});
}

TEST(PrintJob, AFailedCopyStopsTheRestAndIsReported) {
  PrintFixture f;
  // The key counts calls from zero: 1 fails the second call, which the reply names "copy 2/3".
  f.spooler->print_failures[1] = {SpoolerError::Kind::NotAccepting,
                                   "Print-Job failed with CUPS error server-error-not-accepting-jobs: Desk paused"};
  auto s = f.press_print(kPdf, 3, false, 0);
  print_thread_body(s, f.spooler);
  EXPECT_EQ(f.reply(), R"({"op":"job-error","job_id":"job-1","message":"copy 2/3: Print-Job failed with CUPS error )"
                       R"(server-error-not-accepting-jobs: Desk paused"})");
  // The user reads what happened, what to do and how many copies are missing; the
  // spooler's text stays in the reply.
  EXPECT_EQ(f.alert(), "Printing \xe2\x80\x9cQuarterly report (final).pdf\xe2\x80\x9d failed: The printer refused the "
                       "job: it is not accepting jobs. Check the printer, or print again and choose another one. 1 of "
                       "the 3 copies was printed, so print only 2 more.");
  // The refused call counts here but not in submitted(): copy 1 went through, copy 2 failed and
  // copy 3 was never tried.
  EXPECT_EQ(f.spooler->print_calls(), 2u);
  ASSERT_EQ(f.spooler->submitted().size(), 1u);
  EXPECT_EQ(f.spooler->submitted()[0].options.media, "iso_a4_210x297mm");
  EXPECT_FALSE(f.spooler->submitted()[0].options.two_sided);
  EXPECT_FALSE(std::filesystem::exists(f.spooler->submitted()[0].file.parent_path()));
  EXPECT_TRUE(f.board_empty());
}

TEST(PrintJob, RefusalsBeforeAnythingReachesThePrinter) {
  // Document, printer id, expected text and kind. "%PDF" is one character short of the required
  // prefix, and the second document contains the prefix but not at its start.
  const std::vector<std::tuple<std::string, std::string, std::string, PrintFailureKind>> cases = {
      {"%PDF", "Desk", "document is not a PDF (it does not start with %PDF-)", PrintFailureKind::NotPdf},
      {"<html>%PDF-1.4", "Desk", "document is not a PDF (it does not start with %PDF-)", PrintFailureKind::NotPdf},
      {"", "Desk", "document is not a PDF (it does not start with %PDF-)", PrintFailureKind::NotPdf},
      {kPdf, "", "printer id is empty", PrintFailureKind::PrinterMissing},
  };
  for (const auto& [doc, printer, text, kind] : cases) {
    PrintFixture f;
    auto s = f.press_print(doc, 1, false, 2, printer);
    print_thread_body(s, f.spooler);
    EXPECT_EQ(f.reply(), R"({"op":"job-error","job_id":"job-1","message":")" + text + "\"}");
    // Built with the same text functions, so this checks which title, kind and detail reach the
    // alert, not the wording.
    EXPECT_EQ(f.alert(), print_failed_text(s.title, print_failure_user_text({kind, text, {}})));
    EXPECT_EQ(f.spooler->print_calls(), 0u);
    EXPECT_TRUE(f.board_empty());
  }
}

// A spooler that looks at the document while it is being printed.
class PeekingSpooler final : public Spooler {
 public:
  mode_t folder_mode = 0;
  mode_t file_mode = 0;
  Result<std::vector<SpoolerPrinter>, std::string> list_printers() override { return std::vector<SpoolerPrinter>{}; }
  bool duplex_capable(const std::string&) override { return false; }
  Result<void, SpoolerError> print_file(const std::string&, const std::filesystem::path& file,
                                        const SpoolerJobOptions&) override {
    struct stat st {};
    // Has to be read during the call, since the folder is removed after printing. A failed lstat
    // leaves the mode at 0, which fails the test.
    if (::lstat(file.parent_path().c_str(), &st) == 0) folder_mode = st.st_mode & 07777;
    if (::lstat(file.c_str(), &st) == 0) file_mode = st.st_mode & 07777;
    return {};
  }
};

TEST(PrintJob, TheDocumentIsPrivateWhileItExists) {
  PrintFixture f;
  PeekingSpooler peek;
  auto s = f.press_print(kPdf, 1, false, 0);
  EXPECT_EQ(print_job(s, peek), std::nullopt);
  EXPECT_EQ(peek.folder_mode, 0700u);
  EXPECT_EQ(peek.file_mode, 0600u);
}

TEST(PrintJob, AThreadStartedFromThePromptFinishesTheJob) {
  PrintFixture f;
  auto s = f.press_print(kPdf, 1, false, 0);
  start_print_thread(s, f.spooler);
  EXPECT_EQ(f.reply(), R"({"op":"job-done","job_id":"job-1","bytes":)" + std::to_string(kPdf.size()) + "}");
  // The reply doesn't prove that the job has left the board, as the print thread runs beside the
  // test.
  EXPECT_TRUE(qm::testing::eventually([&] { return f.board_empty(); }));
}

}  // namespace
}  // namespace qm::native
