#pragma once
// Printing one accepted job on a plain thread of its own, started by the print prompt:
// the document goes to a file in a private folder (mode 0700, file 0600), each copy is
// submitted to the spooler as a job of its own with the chosen sides and paper, the
// folder is removed on every path, and the outcome goes to the workspace and the board.

#include <memory>
#include <optional>
#include <string>

#include "client/core/printing/print_board.hpp"
#include "client/native/platform/spooler.hpp"

namespace qm::native {

// The whole job: nothing on success, else the failure, whose reply is the text the
// workspace receives ("printer id is empty", "document is not a PDF", "temp create: {}",
// "temp write: {}", "copy {}/{}: {}") and whose kind gives the user's words.
std::optional<PrintFailure> print_job(const PrintSubmission& submission, Spooler& spooler);

// print_job, then the job-done or job-error reply and the job's removal from the board.
void print_thread_body(PrintSubmission submission, std::shared_ptr<Spooler> spooler);

// Starts print_thread_body on a detached thread. A thread that cannot be started fails
// the job with "failed to spawn thread".
void start_print_thread(PrintSubmission submission, std::shared_ptr<Spooler> spooler = system_spooler());

}  // namespace qm::native
