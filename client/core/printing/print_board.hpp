#pragma once
// Where completed print jobs wait for the user. The printer task appends each job; the
// frame's print prompt shows only the head job, lets the printer panel edit its choices
// in place, and acts on Print or Cancel; a print thread prints the head job and takes it
// off. Code that does not run on the runtime (the GUI thread, print threads) answers the
// workspace through a PrintContext.
//
// Lock order: UiState, then the print slot, then PrintBoard::mutex. The board's lock is
// held only for short sections, never across a thread start, a queue send or a spooler
// call; replies are started after it is released.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/alert.hpp"
#include "client/core/printing/print_failure.hpp"
#include "client/core/printing/printer_frame.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/core/runtime/runtime_handle.hpp"

namespace qm {

struct LocalPrinter {
  std::string id;    // the spooler's name: addresses the printer
  std::string name;  // the same name, for people
  std::size_t index = 0;
  bool is_default = false;
  bool duplex = false;
  friend bool operator==(const LocalPrinter&, const LocalPrinter&) = default;
};

using PrintDocument = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PendingPrintJob {
  std::string job_id;
  std::string title;
  std::string mime_type;
  std::vector<LocalPrinter> printers;  // default first, then by lower-cased name
  // Why `printers` is empty when the spooler could not list them (not running, say): the
  // prompt then says that printing is unavailable rather than that there are no printers.
  std::optional<std::string> printers_unavailable;
  // Why the job is leaving unprinted, in the user's words.
  std::optional<std::string> status;
  PrintDocument data;
  std::size_t selected = 0;
  std::uint32_t copies = 1;
  bool two_sided = false;
  bool busy = false;
  std::uint8_t paper = 0;  // 0 A4, 1 Letter, 2 Legal
};

// A workspace may keep this many jobs in reassembly and on the board together; further
// requests are refused, so a peer cannot make the client hold unbounded documents.
inline constexpr std::size_t kMaxPrintJobs = 8;
// The newest notices kept.
inline constexpr std::size_t kMaxPrintNotices = 32;

struct PrintBoard {
  std::mutex mutex;
  std::deque<PendingPrintJob> jobs;
  std::vector<std::string> notices;
  // The newest print that failed after the user pressed Print, in the user's words: the
  // prompt has closed, so it is shown over the session for a few seconds (and kept in
  // `notices`).
  std::optional<Alert> alert;
  // Run after a job arrives or leaves off the GUI thread, or a notice is pushed, outside
  // the lock, so the prompt shows it at once. Set before any task sees the board and never
  // changed after.
  std::function<void()> on_change;
};

// Runs the board's change callback, if any. Call it without the board's lock.
void announce_board_change(const PrintBoard& board);

// What code off the runtime needs to reach the session's printing.
struct PrintContext {
  rt::RuntimeHandle runtime;
  std::shared_ptr<PrintBoard> board;
  rt::Sender<PrinterFrame> printer_outbound;
};

// The PWG media names of the panel's paper choices.
std::string_view media_name_for_paper(std::uint8_t paper);
// The panel's paper choice for a requested media name (exact match; anything else: A4).
std::uint8_t paper_for_media_name(std::string_view media);

// Removes the head job, if any.
void pop_pending_print_entry(PrintBoard& board);
// Removes the head job only when it has this id; never looks past the head.
void remove_pending_print_entry(PrintBoard& board, std::string_view job_id);
// Appends a notice, dropping the oldest beyond kMaxPrintNotices. Takes the lock.
void push_print_notice(PrintBoard& board, std::string notice);

// Start the reply tasks through the context's runtime and return at once.
void spawn_job_error_reply(const PrintContext& context, std::string job_id, std::string message);
void spawn_job_done_reply(const PrintContext& context, std::string job_id, std::uint64_t bytes);

// What a print thread is handed for the head job.
struct PrintSubmission {
  PrintContext context;
  LocalPrinter printer;
  std::string media;  // PWG media name
  std::uint32_t copies = 1;
  bool two_sided = false;
  std::string title;
  std::string job_id;
  PrintDocument data;
};

// The texts the prompt answers with.
inline constexpr std::string_view kNoPrinterSelected = "No local printer selected.";
// What the prompt says without printers: none listed, or the list could not be read.
inline constexpr std::string_view kNoPrintersFound = "No printers found on this computer.";
inline constexpr std::string_view kPrintingUnavailable =
    "Printing is unavailable: this computer's printers could not be listed.";
// "Printing “{title}” failed: {what the user reads}", the alert and notice of a failed
// print; the title's first 80 characters, so that what to do always shows after it.
std::string print_failed_text(std::string_view title, std::string_view user_text);
std::string refused_type_text(std::string_view mime_type);  // "Quillmarsh can only print PDF jobs ..."
std::string cancelled_text();                               // "cancelled by user: user dismissed the dialog"

// Acts on the prompt's buttons after it was drawn (at most one of them): a refused type
// or a missing printer is answered, becomes the alert (in the user's words), and the job
// leaves the board;
// Cancel is answered and the job leaves; Print marks the head busy and returns the
// submission for the print thread the caller starts. Print on a busy head or an empty
// board does nothing.
std::optional<PrintSubmission> act_on_print_prompt(const PrintContext& context, bool print_pressed, bool cancel_pressed);

// How a print thread ends its job. Success: job-done with the document's size, a notice
// "Printed “{title}” to {printer}" and the job's removal. Failure: the head (when it is
// still this job) gets the user's words and leaves the board in the same locked step, so
// no frame can see it idle and print it a second time; the user's words become the alert
// and a notice; then job-error with the reply's text.
void finish_print_success(const PrintSubmission& submission);
void finish_print_failure(const PrintSubmission& submission, const PrintFailure& failure);

}  // namespace qm
