#pragma once
// Why a job the user chose to print was not printed, told twice: to the workspace in the
// job-error reply, whose text stays what the workspace has always read, and to the user,
// in their own words, over the session and in the print notices. The reply's text, with
// the spooler's own words in it, is what the log keeps.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

enum class PrintFailureKind : std::uint8_t {
  RefusedType,     // the job's type is not PDF
  NoPrinter,       // Print with no printer chosen
  NotPdf,          // the document itself is not a PDF
  LocalFile,       // the document could not be written for the spooler
  SpoolerDown,     // the print service is not running or cannot be reached
  PrinterMissing,  // the printer is no longer there
  NotAccepting,    // the printer is not accepting jobs
  Refused,         // the print service answered that it will not take the job, for another reason
  SpoolerFailed,   // the print service did not take the job for a fault of its own, or stopped answering
  NotStarted,      // this computer could not start the print
};

struct PrintFailure {
  PrintFailureKind kind = PrintFailureKind::Refused;
  std::string reply;       // the job-error message for the workspace
  std::string mime_type;   // RefusedType: the job's type, which the user's words name
  // A job of several copies that failed after some were printed: how many, of how many,
  // so that the user prints only the missing ones.
  std::uint32_t copies_printed = 0;
  std::uint32_t copies = 0;
  friend bool operator==(const PrintFailure&, const PrintFailure&) = default;
};

// "Quillmarsh can only print PDF jobs on Windows right now (got {mime_type})."
PrintFailure refused_type_failure(std::string_view mime_type);
// "No local printer selected."
PrintFailure no_printer_failure();

// What failed and what to do, for the user: "The printer refused the job: it is not
// accepting jobs. ..." A workspace's type name is cut to a few dozen characters. After
// copies that were printed it ends with how many: "1 of the 3 copies was printed, so
// print only 2 more."
std::string print_failure_user_text(const PrintFailure& failure);

}  // namespace qm
