// The CUPS spooler against a real, private CUPS scheduler and an IPP Everywhere printer.

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <cstdlib>
#include <fstream>

#include "client/native/platform/spooler_cups.hpp"
#include "client/native/platform/tests/support/private_cups.hpp"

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
  EXPECT_EQ(r.error().text.rfind("cupsPrintFile2 failed with CUPS error ", 0), 0u) << r.error().text;
  EXPECT_EQ(r.error().text.find(cups_->folder().string()), std::string::npos) << r.error().text;
  // libcups says "No such file or directory" there: the text says what is missing.
  EXPECT_EQ(r.error().kind, SpoolerError::Kind::NoSuchPrinter) << r.error().text;
  EXPECT_NE(r.error().text.find("the print service has no printer of that name"), std::string::npos) << r.error().text;
}

// A queue that refuses jobs is told apart, so the user reads that the printer is not
// accepting jobs rather than the scheduler's status name.
TEST_F(CupsSpoolerTest, AQueueThatRefusesJobsSaysSo) {
  ASSERT_TRUE(cups_->add_one_sided_queue()) << cups_->log();
  ASSERT_TRUE(cups_->reject_jobs("Plain")) << cups_->log();
  const std::filesystem::path file = cups_->folder() / "doc3.pdf";
  std::ofstream(file, std::ios::binary) << kPdf;
  CupsSpooler spooler;
  auto r = spooler.print_file("Plain", file, {false, "iso_a4_210x297mm", "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SpoolerError::Kind::NotAccepting) << r.error().text;
  EXPECT_NE(r.error().text.find("not-accepting-jobs"), std::string::npos) << r.error().text;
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

}  // namespace
}  // namespace qm::native
