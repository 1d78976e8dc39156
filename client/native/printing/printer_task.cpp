#include "client/native/printing/printer_task.hpp"

#include <algorithm>

#include "client/core/base/env.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/runtime/timers.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh";

// The workspace decides how many frames come.
log::RateLimited chunk_failed(log::Level::Warn, kTarget, "chunk reassembly failed");
log::RateLimited frame_ignored(log::Level::Debug, kTarget, "printer handler ignoring frame");

bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Default first, then by the Unicode lower-case form of the key as bytes (a proper prefix
// first); equal keys keep the spooler's order.
template <typename T, typename Key, typename IsDefault>
void sort_printers(std::vector<T>& v, Key key, IsDefault is_default) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    if (is_default(a) != is_default(b)) return is_default(a);
    return utf8::to_lower(key(a)) < utf8::to_lower(key(b));
  });
}

std::optional<std::string> default_name(const std::vector<SpoolerPrinter>& printers) {
  for (const auto& p : printers) {
    if (p.is_default) return p.name;
  }
  return std::nullopt;
}

rt::Task<void> reply(const rt::Sender<PrinterFrame>& out, PrinterFrame frame) {
  (void)co_await out.send(std::move(frame));  // a closed queue drops the reply quietly
}

// The spooler's own threads: a spooler that hangs holds these and nothing else.
constexpr rt::BlockingLane kSpoolerLane{"qm-rt-spooler", 2};

using Clock = std::chrono::steady_clock;
using Listing = Result<std::vector<PrinterDescriptor>, PrintError>;
using JobPrinters = Result<std::vector<LocalPrinter>, std::string>;

std::string no_answer_text(std::chrono::milliseconds limit) {
  return "cups did not answer within " + duration_text(limit);
}

// The spooler call's outcome if it ends by `deadline`; otherwise nothing, and the call
// is given up (it keeps its thread until the spooler answers).
template <typename T>
rt::Task<std::optional<rt::JoinResult<T>>> join_by(rt::JoinHandle<T> call, Clock::time_point deadline) {
  if (!call.is_finished()) {
    auto waited = co_await rt::with_timeout(deadline - Clock::now(), call.wait());
    if (!waited.ok()) {
      call.abort();
      co_return std::nullopt;
    }
  }
  co_return co_await call.join();
}

// Logs the listing's outcome and sends the announce. False when the outbound queue was
// closed.
rt::Task<bool> announce_printers(rt::JoinHandle<Listing> listing, rt::Sender<PrinterFrame> outbound,
                                 Clock::time_point deadline, std::chrono::milliseconds limit) {
  const std::string backend(kPrintBackend);
  auto done = co_await join_by(std::move(listing), deadline);
  Listing listed = Err{PrintError::spooler(no_answer_text(limit))};
  if (done) {
    const std::string why = done->panicked() ? done->panic : std::string("cancelled");
    listed = Err{PrintError::spooler("cups printer task failed: " + why)};
    if (done->finished() && done->value) listed = std::move(*done->value);
  }
  if (!listed) {
    log::warn(kTarget, "printer enumeration failed", {{"backend", backend}, {"error", listed.error().text()}});
  } else if (listed->empty()) {
    log::info(kTarget, "no local printers to announce", {{"backend", backend}});
  } else {
    log::info(kTarget, "announcing local printers", {{"backend", backend}, {"count", listed->size()}});
    auto sent = co_await outbound.send(PrinterFrame::Announce{1, std::move(*listed)});
    if (!sent.ok()) {
      log::warn(kTarget, "printer outbound closed before announce");
      co_return false;
    }
  }
  co_return true;
}

// A job whose last chunk has arrived, waiting for its printers.
struct FinishedJob {
  std::string job_id;
  CompletedPrintJob job;
  rt::JoinHandle<JobPrinters> printers;
  Clock::time_point deadline;
};

// Jobs that have finished and are not on the board yet; guarded by the board's mutex, so
// that a job is counted against the limit in one place or the other at every moment.
struct InLookup {
  std::size_t jobs = 0;
};

// Posts finished jobs on the board in the order they finished, each once its printers
// came or its deadline passed (a later job never waits past its own deadline, which
// comes after the earlier one's).
rt::Task<void> post_finished_jobs(rt::Receiver<FinishedJob> finished, std::shared_ptr<PrintBoard> board,
                                  std::shared_ptr<InLookup> in_lookup, std::chrono::milliseconds limit) {
  const std::string backend(kPrintBackend);
  while (auto f = co_await finished.recv()) {
    auto done = co_await join_by(std::move(f->printers), f->deadline);
    // Without printers the prompt offers Cancel only, and says why.
    JobPrinters printers = Err{no_answer_text(limit)};
    if (done) {
      printers = Err{std::string("cups printer task failed")};
      if (done->finished() && done->value) printers = std::move(*done->value);
    }
    if (!printers) {
      log::warn(kTarget, "printers unavailable for a print job", {{"backend", backend}, {"error", printers.error()}});
    }
    PendingPrintJob job = pending_print_job(std::move(f->job_id), std::move(f->job),
                                            printers ? std::move(printers.value()) : std::vector<LocalPrinter>{});
    if (!printers) job.printers_unavailable = std::move(printers.error());
    {
      std::lock_guard<std::mutex> lock(board->mutex);
      board->jobs.push_back(std::move(job));
      --in_lookup->jobs;
    }
    announce_board_change(*board);
  }
}

}  // namespace

bool local_printing_disabled() { return kill_switch_on("QUILLMARSH_DISABLE_LOCAL_PRINTING"); }

Result<std::vector<PrinterDescriptor>, PrintError> list_local_printers(Spooler& spooler) {
  auto listed = spooler.list_printers();
  if (!listed) return Err{PrintError::spooler(listed.error())};
  const auto def = default_name(*listed);
  std::vector<PrinterDescriptor> out;
  for (const auto& p : *listed) {
    const bool is_default = def && same_name_ignoring_ascii_case(*def, p.name);
    out.push_back({p.name, is_default ? p.name + " (default)" : p.name, p.name, true, true, {"application/pdf"}});
  }
  sort_printers(
      out, [](const PrinterDescriptor& d) { return d.display_name; },
      [&](const PrinterDescriptor& d) { return def && same_name_ignoring_ascii_case(*def, d.id); });
  return out;
}

Result<std::vector<LocalPrinter>, std::string> local_printers_for_job(Spooler& spooler) {
  auto listed = spooler.list_printers();
  if (!listed) return Err{listed.error()};
  const auto def = default_name(*listed);
  std::vector<LocalPrinter> out;
  for (const auto& p : *listed) {
    out.push_back({p.name, p.name, 0, def && same_name_ignoring_ascii_case(*def, p.name), spooler.duplex_capable(p.name)});
  }
  sort_printers(
      out, [](const LocalPrinter& p) { return p.name; }, [](const LocalPrinter& p) { return p.is_default; });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  return out;
}

PendingPrintJob pending_print_job(std::string job_id, CompletedPrintJob job, std::vector<LocalPrinter> printers) {
  PendingPrintJob p;
  p.job_id = std::move(job_id);
  p.title = std::move(job.title);
  p.mime_type = std::move(job.mime_type);
  p.selected = 0;
  bool chosen = false;
  for (std::size_t i = 0; i < printers.size() && !chosen; ++i) {
    if (printers[i].id == job.printer_id) {
      p.selected = i;
      chosen = true;
    }
  }
  for (std::size_t i = 0; i < printers.size() && !chosen; ++i) {
    if (printers[i].is_default) {
      p.selected = i;
      chosen = true;
    }
  }
  p.printers = std::move(printers);
  p.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(job.data));
  p.copies = job.options.copies == 0 ? 1 : job.options.copies;
  p.two_sided = job.options.duplex;
  p.busy = false;
  p.paper = paper_for_media_name(job.options.media_size);
  return p;
}

rt::Task<void> printer_task(rt::RuntimeHandle runtime, rt::Receiver<PrinterFrame> inbound,
                            rt::Sender<PrinterFrame> outbound, std::shared_ptr<PrintBoard> board,
                            std::shared_ptr<Spooler> spooler, PrinterTaskTimings timings) {
  // The helpers stop with a cancelled task; its normal end waits for the poster.
  rt::AbortOnExit helpers;

  // Announce phase: held for the listing only briefly; a slow one is announced beside the
  // frame loop.
  const auto listing_deadline = Clock::now() + timings.spooler_limit;
  auto listing = rt::spawn_blocking(runtime, kSpoolerLane, [spooler] { return list_local_printers(*spooler); },
                                    "list_local_printers");
  (void)co_await rt::with_timeout(timings.announce_hold, listing.wait());
  if (listing.is_finished()) {
    if (!co_await announce_printers(std::move(listing), outbound, listing_deadline, timings.spooler_limit)) co_return;
  } else {
    helpers.add(rt::spawn(runtime,
                          announce_printers(std::move(listing), outbound, listing_deadline, timings.spooler_limit),
                          "printer announce")
                    .abort_handle());
  }

  // Frame loop.
  auto in_lookup = std::make_shared<InLookup>();
  auto [finished_tx, finished_rx] = rt::make_channel<FinishedJob>(kMaxPrintJobs);
  auto poster = rt::spawn(runtime, post_finished_jobs(std::move(finished_rx), board, in_lookup, timings.spooler_limit),
                          "post print jobs");
  helpers.add(poster.abort_handle());
  PrintJobTable table;
  for (;;) {
    std::optional<PrinterFrame> frame = co_await inbound.recv();
    if (!frame) break;
    if (auto* request = std::get_if<PrinterFrame::JobRequest>(&*frame)) {
      std::size_t waiting = 0;
      {
        std::lock_guard<std::mutex> lock(board->mutex);
        waiting = board->jobs.size() + in_lookup->jobs;
      }
      if (!table.jobs.contains(request->job_id) && table.jobs.size() + waiting >= kMaxPrintJobs) {
        co_await reply(outbound, PrinterFrame::JobError{request->job_id, "print queue full: at most " +
                                                                             std::to_string(kMaxPrintJobs) +
                                                                             " jobs may wait at once"});
        continue;
      }
      register_print_job(table, request->job_id, request->printer_id, request->mime_type, request->title,
                         request->options);
      co_await reply(outbound, PrinterFrame::JobAccepted{request->job_id});
    } else if (auto* chunk = std::get_if<PrinterFrame::JobChunk>(&*frame)) {
      AppendResult r = append_print_chunk(table, chunk->job_id, chunk->seq, chunk->data_b64, chunk->last);
      chunk->data_b64 = std::string();
      if (auto* error = std::get_if<PrintError>(&r)) {
        chunk_failed({{"error", error->text()}});
        discard_print_job(table, chunk->job_id);
        co_await reply(outbound, PrinterFrame::JobError{chunk->job_id, error->text()});
      } else if (auto* done = std::get_if<CompletedPrintJob>(&r)) {
        {
          std::lock_guard<std::mutex> lock(board->mutex);
          ++in_lookup->jobs;
        }
        auto printers = rt::spawn_blocking(
            runtime, kSpoolerLane, [spooler] { return local_printers_for_job(*spooler); }, "local_printers_for_job");
        // Never waits: at most kMaxPrintJobs are in lookup.
        (void)co_await finished_tx.send(
            FinishedJob{chunk->job_id, std::move(*done), std::move(printers), Clock::now() + timings.spooler_limit});
      }
    } else {
      if (log::enabled(log::Level::Debug, kTarget)) frame_ignored({{"other", debug_string(*frame)}});
    }
  }
  // Jobs that finished before the link closed are still posted.
  finished_tx.reset();
  co_await poster.wait();
}

void start_printer_task(rt::RuntimeHandle runtime, rt::Receiver<PrinterFrame> inbound, rt::Sender<PrinterFrame> outbound,
                        std::shared_ptr<PrintBoard> board, std::shared_ptr<Spooler> spooler) {
  rt::RuntimeHandle rt = runtime;
  (void)rt::spawn(rt, printer_task(std::move(runtime), std::move(inbound), std::move(outbound), std::move(board),
                                   std::move(spooler)),
                  "printer_task");
}

}  // namespace qm::native
