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
  Refused,         // the print service refused the job for another reason
  NotStarted,      // this computer could not start the print
};

struct PrintFailure {
  PrintFailureKind kind = PrintFailureKind::Refused;
  std::string reply;       // the job-error message for the workspace
  std::string mime_type;   // RefusedType: the job's type, which the user's words name
  friend bool operator==(const PrintFailure&, const PrintFailure&) = default;
};

// "Quillmarsh can only print PDF jobs on Windows right now (got {mime_type})."
PrintFailure refused_type_failure(std::string_view mime_type);
// "No local printer selected."
PrintFailure no_printer_failure();

// What failed and what to do, for the user: "The printer refused the job: it is not
// accepting jobs. ..." A workspace's type name is cut to a few dozen characters.
std::string print_failure_user_text(const PrintFailure& failure);

}  // namespace qm
