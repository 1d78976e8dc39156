// A print that failed, as the workspace reads it and as the user does.

#include "client/core/printing/print_failure.hpp"

#include <gtest/gtest.h>

#include "client/core/printing/print_board.hpp"

namespace qm {
namespace {

TEST(PrintFailure, EachKindInTheUsersWords) {
  struct Case {
    PrintFailure failure;
    std::string_view words;
  };
  const Case cases[] = {
      {refused_type_failure("image/png"),
       "Only PDF documents can be printed; this document is image/png. Save it as a PDF in the workspace and print it "
       "again."},
      {refused_type_failure(""),
       "Only PDF documents can be printed; this document has no type. Save it as a PDF in the workspace and print it "
       "again."},
      {no_printer_failure(), "No printer was chosen. Print again from the workspace and choose a printer."},
      {{PrintFailureKind::NotPdf, "document is not a PDF (it does not start with %PDF-)", {}},
       "The document is not a valid PDF, so it was not printed. Save it as a PDF in the workspace and print it again."},
      {{PrintFailureKind::LocalFile, "temp write: No space left on device", {}},
       "The document could not be saved for printing on this computer. Free some disk space and print it again."},
      {{PrintFailureKind::SpoolerDown, "copy 1/1: Print-Job failed with CUPS error server-error-internal-error", {}},
       "Printing is unavailable: the print service (CUPS) is not running on this computer. Start it and print again."},
      {{PrintFailureKind::PrinterMissing, "printer id is empty", {}},
       "The printer was not found: it may have been removed or renamed. Print again and choose another printer."},
      {{PrintFailureKind::NotAccepting,
        "copy 1/1: Print-Job failed with CUPS error server-error-not-accepting-jobs: Desk is not accepting jobs.", {}},
       "The printer refused the job: it is not accepting jobs. Check the printer, or print again and choose another "
       "one."},
      {{PrintFailureKind::Refused, "copy 1/3: Print-Job failed with CUPS error client-error-not-possible", {}},
       "The printer refused the job. Check the printer and print again."},
      {{PrintFailureKind::SpoolerFailed,
        "copy 1/1: Print-Job failed with CUPS error server-error-internal-error: No such file or directory", {}},
       "The print service (CUPS) could not take the job. Print it again; if it fails again, restart the print "
       "service."},
      {{PrintFailureKind::NotStarted, "failed to spawn thread", {}},
       "The print could not be started on this computer. Print it again."},
  };
  for (const Case& c : cases) {
    const std::string words = print_failure_user_text(c.failure);
    EXPECT_EQ(words, c.words) << c.failure.reply;
    // Nothing of the spooler's or the reply's own text reaches the user.
    EXPECT_EQ(words.find("CUPS error"), std::string::npos);
    EXPECT_EQ(words.find("Windows"), std::string::npos);
  }
}

// A job that stopped part-way says how many copies reached the printer, so that the user
// does not print those again.
TEST(PrintFailure, CopiesAlreadyPrintedAreCounted) {
  const PrintFailure down{PrintFailureKind::SpoolerDown, "copy 2/3: ...", {}, 1, 3};
  EXPECT_EQ(print_failure_user_text(down),
            "Printing is unavailable: the print service (CUPS) is not running on this computer. Start it and print "
            "again. 1 of the 3 copies was printed, so print only 2 more.");
  const PrintFailure later{PrintFailureKind::Refused, "copy 5/5: ...", {}, 4, 5};
  EXPECT_EQ(print_failure_user_text(later),
            "The printer refused the job. Check the printer and print again. 4 of the 5 copies were printed, so print "
            "only 1 more.");
  // Nothing printed yet: nothing to count.
  const PrintFailure first{PrintFailureKind::SpoolerDown, "copy 1/3: ...", {}, 0, 3};
  EXPECT_EQ(print_failure_user_text(first), print_failure_user_text({PrintFailureKind::SpoolerDown, "", {}}));
}

// The workspace reads the texts it always has, byte for byte.
TEST(PrintFailure, TheRepliesToTheWorkspaceAreUnchanged) {
  EXPECT_EQ(refused_type_failure("image/png").reply,
            "Quillmarsh can only print PDF jobs on Windows right now (got image/png).");
  EXPECT_EQ(no_printer_failure().reply, "No local printer selected.");
}

// A workspace's type of any length names only its first few dozen characters.
TEST(PrintFailure, ALongTypeIsCutInTheUsersWords) {
  const std::string type = "application/" + std::string(100000, 'x');
  const std::string words = print_failure_user_text(refused_type_failure(type));
  EXPECT_LT(words.size(), 250u);
  EXPECT_NE(words.find("application/xxx"), std::string::npos);
  EXPECT_NE(words.find("\u2026. Save it as a PDF"), std::string::npos) << words;
  // The reply carries the type as the workspace sent it.
  EXPECT_EQ(refused_type_failure(type).reply, refused_type_text(type));
}

}  // namespace
}  // namespace qm
