#pragma once
// The protocol side of local printing for one session: announces the local printers
// once, accepts job requests, reassembles each document from its chunks and posts the
// finished job on the session's PrintBoard for the print prompt. It answers
// job-accepted for every request and job-error for a refused chunk or a request over
// the job limit; printing and the final answer belong to the prompt and the print thread.
//
// Every spooler call runs on threads kept for the spooler, never on the two workers nor
// the shared blocking pool, and within a bound: a hung spooler never stops the channel
// (nor, through its full queue, the link). Finished jobs are posted in the order they
// finished, each within the bound of its own finish.

#include <chrono>
#include <memory>
#include <vector>

#include "client/core/printing/print_board.hpp"
#include "client/core/printing/print_error.hpp"
#include "client/core/printing/print_job_table.hpp"
#include "client/core/printing/printer_frame.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/platform/spooler.hpp"

namespace qm::native {

// The `backend` field of the announce-phase log events.
inline constexpr std::string_view kPrintBackend = "cups";

// True when QUILLMARSH_DISABLE_LOCAL_PRINTING is set ("1", "on", "yes", "true").
bool local_printing_disabled();

// The printers as announced: every printer claims colour, two-sided and PDF; the default
// first (its display name ends in " (default)"), then by lower-cased display name.
Result<std::vector<PrinterDescriptor>, PrintError> list_local_printers(Spooler& spooler);

// The printers offered in the prompt for a finished job, with their real two-sided
// support; the default first, then by lower-cased name; `index` is the position. The
// spooler's failure when it could not list them.
Result<std::vector<LocalPrinter>, std::string> local_printers_for_job(Spooler& spooler);

// The prompt's record of a finished job with its presets.
PendingPrintJob pending_print_job(std::string job_id, CompletedPrintJob job, std::vector<LocalPrinter> printers);

// How long the printer task waits for the spooler. The first frames wait for the
// listing at most `announce_hold`, so that a spooler answering promptly is announced
// before any job is answered; after that frames are served while the listing goes on,
// and it is announced if it comes within `spooler_limit` of the start. A finished job
// whose printers do not come within `spooler_limit` is posted without them, as
// printing unavailable.
struct PrinterTaskTimings {
  std::chrono::milliseconds announce_hold{1000};
  std::chrono::milliseconds spooler_limit{10000};
};

rt::Task<void> printer_task(rt::RuntimeHandle runtime, rt::Receiver<PrinterFrame> inbound,
                            rt::Sender<PrinterFrame> outbound, std::shared_ptr<PrintBoard> board,
                            std::shared_ptr<Spooler> spooler, PrinterTaskTimings timings = {});

// What the session start-up calls: starts printer_task on the runtime without awaiting it.
void start_printer_task(rt::RuntimeHandle runtime, rt::Receiver<PrinterFrame> inbound, rt::Sender<PrinterFrame> outbound,
                        std::shared_ptr<PrintBoard> board, std::shared_ptr<Spooler> spooler = system_spooler());

}  // namespace qm::native
