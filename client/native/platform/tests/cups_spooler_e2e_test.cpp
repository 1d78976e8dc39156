// The CUPS spooler against a real, private CUPS scheduler and an IPP Everywhere printer.

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "client/native/platform/spooler_cups.hpp"
#include "client/native/testing/private_cups.hpp"

namespace qm::native {
namespace {

const std::string kPdf = "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

using CupsSpoolerTest = testing::PrivateCupsSuite;

TEST_F(CupsSpoolerTest, ListsTheQueuesWithTheDefaultAndTheirTwoSidedSupport) {
  ASSERT_TRUE(cups_->add_one_sided_queue()) << cups_->log();
  CupsSpooler spooler;
  auto printers = spooler.list_printers();
  ASSERT_TRUE(printers.ok()) << printers.error();
  EXPECT_EQ(*printers, (std::vector<SpoolerPrinter>{{"Desk", true}, {"Plain", false}}));
  EXPECT_TRUE(spooler.duplex_capable("Desk"));
  EXPECT_FALSE(spooler.duplex_capable("Plain"));
  EXPECT_FALSE(spooler.duplex_capable("Nowhere"));
}

TEST_F(CupsSpoolerTest, EachSubmissionReachesThePrinterWithItsOwnSidesAndMedia) {
  const auto before = cups_->printed().size();
  const std::filesystem::path file = cups_->folder() / "doc.pdf";
  std::ofstream(file, std::ios::binary) << kPdf;
  CupsSpooler spooler;
  ASSERT_TRUE(spooler.print_file("Desk", file, {true, "na_legal_8.5x14in", "First"}).ok());
  ASSERT_TRUE(cups_->wait_printed(before + 1)) << cups_->log();
  ASSERT_TRUE(spooler.print_file("Desk", file, {false, "iso_a4_210x297mm", "Second"}).ok());
  ASSERT_TRUE(cups_->wait_printed(before + 2)) << cups_->log();
  const auto printed = cups_->printed();
  const auto& first = printed[before];
  const auto& second = printed[before + 1];
  EXPECT_EQ(first.document, kPdf);
  EXPECT_EQ(first.sides(), "two-sided-long-edge");
  EXPECT_EQ(first.media_size(), "21590x35560");
  EXPECT_EQ(first.job_name(), "First");
  EXPECT_EQ(second.sides(), "one-sided");
  EXPECT_EQ(second.media_size(), "21000x29700");
  // The queue's own defaults are untouched by per-job options.
  EXPECT_EQ(second.value("IPP_SIDES_DEFAULT"), "one-sided");
}

TEST_F(CupsSpoolerTest, AFailureCarriesTheSchedulersStatus) {
  CupsSpooler spooler;
  const std::filesystem::path file = cups_->folder() / "doc2.pdf";
  std::ofstream(file, std::ios::binary) << kPdf;
  auto r = spooler.print_file("Nowhere", file, {false, "iso_a4_210x297mm", "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("Print-Job failed with CUPS error ", 0), 0u) << r.error().text;
  EXPECT_EQ(r.error().text.find(cups_->folder().string()), std::string::npos) << r.error().text;
  // libcups says "No such file or directory" there: the text says what is missing.
  EXPECT_EQ(r.error().kind, SpoolerError::Kind::NoSuchPrinter) << r.error().text;
  EXPECT_NE(r.error().text.find("the print service has no printer of that name"), std::string::npos) << r.error().text;
}

// IPP holds a job's name in 255 bytes, and libcups cannot send a value over 32 KiB: a
// longer title used to fail the print with libcups' "internal-error" (and leave the
// connection half-way through a request). The queue gets the title's first 255 bytes,
// never half a character.
TEST(CupsJobName, TheTitleIsCutTo255BytesBetweenCharacters) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += euro;
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"Quarterly report", 16},
      {std::string(255, 'a'), 255},
      {std::string(256, 'a'), 255},
      {std::string(40000, 'a'), 255},
      {euros, 255},              // 85 whole characters end at byte 255
      {"x" + euros, 253},        // the 85th would end at byte 256
      {"xy" + euros, 254},
  };
  for (const auto& [title, bytes] : cases) {
    EXPECT_EQ(cups_job_name(title), std::string_view(title).substr(0, bytes)) << title.size();
  }
}

// The titles are mostly punctuation and signs: the test printer (ippeveprinter) names
// its spool file after the job, folding each run of them into one "_", and a name of
// 250 letters or more would not fit a file name there.
TEST_F(CupsSpoolerTest, A40000CharacterTitleReachesTheQueueInItsFirst255Bytes) {
  const std::filesystem::path file = cups_->folder() / "long-title.pdf";
  std::ofstream(file, std::ios::binary) << kPdf;
  const std::string dots = "Report " + std::string(40000 - 7, '.');
  std::string euros = "x";
  while (euros.size() < 40000) euros += "\xe2\x82\xac";
  CupsSpooler spooler;
  for (const std::string& title : {dots, euros}) {
    const auto before = cups_->printed().size();
    auto r = spooler.print_file("Desk", file, {false, "iso_a4_210x297mm", title});
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(cups_->wait_printed(before + 1)) << cups_->log();
    EXPECT_EQ(cups_->printed()[before].job_name(), std::string(cups_job_name(title)));
    EXPECT_EQ(cups_->printed()[before].document, kPdf);
  }
  EXPECT_EQ(cups_job_name(dots).size(), 255u);
  EXPECT_EQ(cups_job_name(euros).size(), 253u);
}

// A queue that refuses jobs is told apart, so the user reads that the printer is not
// accepting jobs rather than the scheduler's status name; with a title of any length.
TEST_F(CupsSpoolerTest, AQueueThatRefusesJobsSaysSo) {
  ASSERT_TRUE(cups_->add_one_sided_queue()) << cups_->log();
  ASSERT_TRUE(cups_->reject_jobs("Plain")) << cups_->log();
  const std::filesystem::path file = cups_->folder() / "doc3.pdf";
  std::ofstream(file, std::ios::binary) << kPdf;
  CupsSpooler spooler;
  for (const std::string& title : {std::string("x"), std::string(40000, 'x'), std::string("x")}) {
    auto r = spooler.print_file("Plain", file, {false, "iso_a4_210x297mm", title});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SpoolerError::Kind::NotAccepting) << r.error().text;
    EXPECT_NE(r.error().text.find("not-accepting-jobs"), std::string::npos) << r.error().text;
  }
}

// CUPS not running is a failure of the listing, never an empty list: the print prompt
// says "printing is unavailable" only then, and "no printers" only when CUPS answered
// with none.
TEST(CupsSpoolerStopped, AStoppedSchedulerFailsTheListing) {
  testing::PrivateCups cups;
  ASSERT_TRUE(cups.ready()) << cups.log();
  // This thread's libcups keeps the server it first used: name this one.
  cupsSetServer(cups.server().c_str());
  CupsSpooler spooler;
  auto running = spooler.list_printers();
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_FALSE(running->empty());

  cups.stop_scheduler();
  auto stopped = spooler.list_printers();
  ASSERT_FALSE(stopped.ok()) << stopped->size() << " printers listed";
  EXPECT_EQ(stopped.error().rfind("cupsGetDests2 failed with CUPS error ", 0), 0u) << stopped.error();
  // The log says the print service is not running, not the errno libcups was left with.
  EXPECT_NE(stopped.error().find("the print service (CUPS) is not running or cannot be reached"), std::string::npos)
      << stopped.error();
  EXPECT_EQ(stopped.error().find("Bad file descriptor"), std::string::npos) << stopped.error();
  EXPECT_FALSE(spooler.duplex_capable("Desk"));
  const std::filesystem::path file = cups.folder() / "doc.pdf";
  std::ofstream(file, std::ios::binary) << kPdf;
  auto printed = spooler.print_file("Desk", file, {false, "iso_a4_210x297mm", "x"});
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error().kind, SpoolerError::Kind::Unreachable) << printed.error().text;
  EXPECT_NE(printed.error().text.find("the print service (CUPS) is not running"), std::string::npos)
      << printed.error().text;

  // A scheduler that was never there at all.
  cupsSetServer((cups.folder() / "nowhere.sock").c_str());
  EXPECT_FALSE(spooler.list_printers().ok());
  cupsSetServer(nullptr);
}

// A scheduler that takes the connection and then says nothing: libcups alone waits a
// minute for each answer, with the print prompt greyed all the while. The submission
// gives up once the scheduler has been silent for kSchedulerSilence.
TEST(CupsSpoolerSilent, ASchedulerThatStopsAnsweringFailsTheSubmission) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections complete in the backlog; none is ever read
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  testing::PrivateCups cups;  // only for its folder and a document to print
  ASSERT_TRUE(cups.ready()) << cups.log();
  const std::filesystem::path file = cups.folder() / "doc.pdf";
  std::ofstream(file, std::ios::binary) << kPdf;

  cupsSetServer(server.c_str());
  CupsSpooler spooler;
  const auto started = std::chrono::steady_clock::now();
  auto r = spooler.print_file("Desk", file, {false, "iso_a4_210x297mm", "x"});
  const auto took = std::chrono::steady_clock::now() - started;
  cupsSetServer(nullptr);
  ::close(listener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SpoolerError::Kind::Failed) << r.error().text;
  EXPECT_NE(r.error().text.find("the print service did not answer for 10 s"), std::string::npos) << r.error().text;
  // Well short of libcups' own minute, however loaded the machine.
  EXPECT_LT(took, std::chrono::seconds(45));
}

}  // namespace
}  // namespace qm::native
