/*
 * Drives printer_task through a pair of in-memory channels against a fake spooler, and checks the
 * frames it answers with, the jobs it posts to a shared board and the lines it logs. A test
 * adjusts the spooler and the timings first, then calls start, sends frames and compares the
 * replies as encoded JSON text. Jobs reach the board separately from the replies, so tests poll
 * its size and hold its mutex while they look at a job. The printer ordering and the environment
 * switch are tested by direct calls, without a task.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/core/base/base64.hpp"
#include "client/native/platform/fake_spooler.hpp"
#include "client/native/printing/printer_task.hpp"
#include "client/core/testing/eventually.hpp"
#include "client/core/testing/held_threads.hpp"

namespace qm::native {
namespace {

using namespace std::chrono_literals;

// Matches needle anywhere inside a single captured line, so an expectation may leave out whatever
// surrounds it. It depends on the capture that TaskFixture switches on.
bool logged(std::string_view needle) {
  for (const auto& line : log::captured_lines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

using qm::testing::eventually;

// Chunk data travels as padded base64: b64("x") gives "eA==".
std::string b64(std::string_view s) { return base64::encode(std::vector<std::uint8_t>(s.begin(), s.end())); }

// Owns both test ends of the channels and everything the task works on. send, next, quiet and
// request dereference in or out, which are empty until start has run.
struct TaskFixture {
  // Zeta is the default and would come last by name, so finding it first shows that the default
  // flag outranks the name. alpha before Beta shows that case is ignored, since plain byte order
  // puts "B" before "a".
  explicit TaskFixture(std::vector<SpoolerPrinter> printers = {{"Zeta", true}, {"alpha", false}, {"Beta", false}}) {
    log::capture_to_memory(true);
    // Debug level is needed because ignored frames are logged at DEBUG. Filter and capture belong
    // to the log module, not to this object, so the destructor has to put them back.
    log::set_filter(*log::Filter::parse("debug"));
    spooler->printers = std::move(printers);
    spooler->duplex = {{"Zeta", true}, {"alpha", false}, {"Beta", true}};
  }
  ~TaskFixture() {
    // The runtime goes first, while the board, the spooler and the channel ends still exist and
    // logging is still captured. Left to the implicit member destruction, it would go after all of
    // those, as it is declared before them.
    runtime.reset();
    log::set_filter(log::Filter::builtin());
    log::capture_to_memory(false);
  }
  // The task's ends are moved into it, so the fixture keeps just the inbound sender and the
  // outbound receiver. Resetting in is therefore how a test closes the link. Set the spooler and
  // the timings before this call.
  void start() {
    auto [in_tx, in_rx] = rt::make_channel<PrinterFrame>(32);
    auto [out_tx, out_rx] = rt::make_channel<PrinterFrame>(32);
    in = std::move(in_tx);
    out = std::move(out_rx);
    task = rt::spawn(runtime->handle(),
                     printer_task(runtime->handle(), std::move(in_rx), std::move(out_tx), board, spooler, timings));
  }
  // ASSERT_TRUE leaves only this function when it fails, so the test itself runs on and usually
  // fails again at its next expected reply.
  void send(PrinterFrame f) { ASSERT_TRUE(in->blocking_send(std::move(f)).ok()); }
  // Returns text in every case: the encoded frame, the encoder's error, or "(nothing)" when no
  // frame could be received. A failed comparison then shows what happened instead of crashing on
  // an empty result.
  std::string next() {
    auto f = out->blocking_recv_for(30s);
    if (!f.ok()) return "(nothing)";
    auto b = encode_printer_frame(*f);
    return b.ok() ? std::string(b->begin(), b->end()) : b.error().text();
  }
  // Waits the full 100 ms on an open, silent channel. A frame that does arrive is consumed here,
  // so next() cannot return it afterwards.
  bool quiet() { return !out->blocking_recv_for(100ms).ok(); }
  // Takes the board's mutex itself. Do not call it while holding that lock, because a std::mutex
  // cannot be locked twice by one thread.
  std::size_t board_size() {
    std::lock_guard<std::mutex> lock(board->mutex);
    return board->jobs.size();
  }
  // Does not read the reply, so a test can queue several requests first and collect the answers
  // afterwards in the same order.
  void request(const std::string& id, PrintOptions options = {}, std::string printer = "alpha") {
    send(PrinterFrame::JobRequest{id, printer, "application/pdf", std::nullopt, "Quarterly report", options});
  }

  PrinterTaskTimings timings;
  std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>();
  std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>();
  std::shared_ptr<PrintBoard> board = std::make_shared<PrintBoard>();
  std::optional<rt::Sender<PrinterFrame>> in;
  std::optional<rt::Receiver<PrinterFrame>> out;
  rt::JoinHandle<void> task;
};

TEST(PrinterTask, AnnouncesOnceWithTheDefaultFirst) {
  TaskFixture f;
  f.start();
  // The "(default)" mark goes into display_name only; the id stays the bare name that a job
  // request refers to. The announce says duplex for alpha too, although the spooler's table has
  // false for it; a posted job carries the value per printer.
  EXPECT_EQ(f.next(),
            R"x({"op":"announce","seq":1,"printers":[)x"
            R"x({"id":"Zeta","display_name":"Zeta (default)","make_model":"Zeta","color":true,"duplex":true,"mime_supported":["application/pdf"]},)x"
            R"x({"id":"alpha","display_name":"alpha","make_model":"alpha","color":true,"duplex":true,"mime_supported":["application/pdf"]},)x"
            R"x({"id":"Beta","display_name":"Beta","make_model":"Beta","color":true,"duplex":true,"mime_supported":["application/pdf"]}]})x");
  EXPECT_TRUE(logged("INFO quillmarsh: announcing local printers backend=\"cups\" count=3"));
  f.in.reset();
  // Joining first means the task can send nothing more, so quiet() then proves that the announce
  // was sent once.
  ASSERT_TRUE(f.task.blocking_join_for(30s).has_value());
  EXPECT_TRUE(f.quiet());
}

TEST(PrinterTask, NoPrinterOrAFailedListingSendsNoAnnounceButJobsStillWork) {
  for (bool fail : {false, true}) {
    TaskFixture f({});
    if (fail) f.spooler->list_error = "cupsGetDests2 failed with CUPS error server-error-service-unavailable";
    f.start();
    f.request("j");
    // The first frame out is already the reply to the request, which shows that no announce came
    // before it.
    EXPECT_EQ(f.next(), R"({"op":"job-accepted","job_id":"j"})");
    // An empty chunk marked as last completes a job with no data.
    f.send(PrinterFrame::JobChunk{"j", 0, "", true});
    ASSERT_TRUE(eventually([&] { return f.board_size() == 1; }));
    {
      std::lock_guard<std::mutex> lock(f.board->mutex);
      EXPECT_TRUE(f.board->jobs.front().printers.empty());
      // The prompt tells "no printers" from "printing unavailable" by this.
      EXPECT_EQ(f.board->jobs.front().printers_unavailable,
                fail ? std::optional<std::string>(*f.spooler->list_error) : std::nullopt);
      // selected is 0 even with an empty list, so it is no valid index until printers has been
      // checked.
      EXPECT_EQ(f.board->jobs.front().selected, 0u);
      EXPECT_TRUE(f.board->jobs.front().data->empty());
    }
    if (fail) {
      // The same failure is logged twice: once for the announce, with the "spooler error: "
      // prefix, and once for the job, with the bare text that is also stored in
      // printers_unavailable.
      EXPECT_TRUE(logged("WARN quillmarsh: printer enumeration failed backend=\"cups\" error=\"spooler error: "
                         "cupsGetDests2 failed with CUPS error server-error-service-unavailable\""));
      EXPECT_TRUE(logged("WARN quillmarsh: printers unavailable for a print job backend=\"cups\" "
                         "error=\"cupsGetDests2 failed with CUPS error server-error-service-unavailable\""));
    } else {
      EXPECT_TRUE(logged("INFO quillmarsh: no local printers to announce backend=\"cups\""));
    }
  }
}

TEST(PrinterTask, AFinishedJobIsPostedWithItsPresets) {
  // Copies of 0 become 1, while 4 and 2 pass unchanged. The unknown printer "nowhere" falls back
  // to index 0, the default Zeta; Beta is index 2. Letter maps to paper 1 and legal to 2, but the
  // upper-case name gives 0, so the match is case-sensitive.
  const std::vector<std::tuple<PrintOptions, std::string, std::size_t, std::uint32_t, std::uint8_t>> cases = {
      // options, requested printer, selected, copies, paper
      {{true, true, 0, "na_letter_8.5x11in"}, "Beta", 2, 1, 1},
      {{false, false, 4, "na_legal_8.5x14in"}, "nowhere", 0, 4, 2},
      {{false, false, 2, "NA_LETTER_8.5X11IN"}, "alpha", 1, 2, 0},
  };
  for (const auto& [options, printer, selected, copies, paper] : cases) {
    TaskFixture f;
    f.start();
    (void)f.next();  // the announce
    f.request("j", options, printer);
    EXPECT_EQ(f.next(), R"({"op":"job-accepted","job_id":"j"})");
    f.send(PrinterFrame::JobChunk{"j", 0, b64("%PDF-1.4 "), false});
    f.send(PrinterFrame::JobChunk{"j", 1, b64("body"), true});
    ASSERT_TRUE(eventually([&] { return f.board_size() == 1; }));
    // Declared after f, so the lock is released before the fixture is torn down. The reference to
    // the job below is used only while it is held.
    std::lock_guard<std::mutex> lock(f.board->mutex);
    const PendingPrintJob& job = f.board->jobs.front();
    EXPECT_EQ(job.job_id, "j");
    EXPECT_EQ(job.title, "Quarterly report");
    EXPECT_EQ(job.mime_type, "application/pdf");
    // The number is the printer's place in the sorted list, followed by the default flag and the
    // duplex value from the spooler's table: Beta is third, not the default, and prints on both
    // sides.
    EXPECT_EQ(job.printers, (std::vector<LocalPrinter>{{"Zeta", "Zeta", 0, true, true},
                                                       {"alpha", "alpha", 1, false, false},
                                                       {"Beta", "Beta", 2, false, true}}));
    EXPECT_EQ(job.selected, selected);
    EXPECT_EQ(job.copies, copies);
    EXPECT_EQ(job.two_sided, options.duplex);
    EXPECT_EQ(job.paper, paper);
    EXPECT_FALSE(job.busy);
    EXPECT_FALSE(job.status.has_value());
    EXPECT_EQ(std::string(job.data->begin(), job.data->end()), "%PDF-1.4 body");
  }
}

TEST(PrinterTask, RefusedChunksAreAnsweredAndEndOnlyTheirJob) {
  TaskFixture f;
  f.start();
  (void)f.next();
  f.send(PrinterFrame::JobChunk{"ghost", 0, "", false});
  EXPECT_EQ(f.next(), R"({"op":"job-error","job_id":"ghost","message":"decode: unknown job ghost"})");
  f.request("a");
  f.request("b");
  EXPECT_EQ(f.next(), R"({"op":"job-accepted","job_id":"a"})");
  EXPECT_EQ(f.next(), R"({"op":"job-accepted","job_id":"b"})");
  f.send(PrinterFrame::JobChunk{"a", 0, b64("x"), false});
  // Sequence 0 is sent twice, so the second one meets an expected 1. That ends job "a", which is
  // why even the correct sequence 1 below is answered with "unknown job a".
  f.send(PrinterFrame::JobChunk{"a", 0, b64("x"), false});
  EXPECT_EQ(f.next(), R"({"op":"job-error","job_id":"a","message":"decode: out-of-order chunk: got seq=0 expected 1"})");
  f.send(PrinterFrame::JobChunk{"a", 1, b64("x"), true});
  EXPECT_EQ(f.next(), R"({"op":"job-error","job_id":"a","message":"decode: unknown job a"})");
  // "QQ" uses valid letters but lacks the "==" that padded base64 needs. Getting as far as the
  // decoder also shows that job "b" survived the failure of "a".
  f.send(PrinterFrame::JobChunk{"b", 0, "QQ", true});
  EXPECT_EQ(f.next(), R"({"op":"job-error","job_id":"b","message":"decode: base64: Invalid padding"})");
  EXPECT_TRUE(logged("WARN quillmarsh: chunk reassembly failed error=\"decode: unknown job ghost\""));
  // Frames the client never expects are only logged.
  f.send(PrinterFrame::JobDone{"x", std::nullopt, 3});
  f.send(PrinterFrame::Announce{1, {}});
  EXPECT_TRUE(eventually([] { return logged("DEBUG quillmarsh: printer handler ignoring frame other="); }));
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(f.board_size(), 0u);
}

TEST(PrinterTask, AtMostEightJobsWaitAtOnce) {
  TaskFixture f;
  f.start();
  (void)f.next();
  // Finished and open jobs share one limit: 5 + 3 = 8. The 15 frames sent before the first read,
  // and the replies to them, fit into queues of 32, so neither side blocks.
  for (int i = 0; i < 5; ++i) {
    f.request("done" + std::to_string(i));
    f.send(PrinterFrame::JobChunk{"done" + std::to_string(i), 0, b64("%PDF-"), true});
  }
  for (int i = 0; i < 3; ++i) f.request("open" + std::to_string(i));
  f.request("open0");  // a repeated request replaces its job and is accepted
  f.request("ninth");
  // Nine acceptances: five finished jobs, three open ones and the repeated "open0", which takes no
  // extra place. Position 7 is where the value starts after the seven characters {"op":" of the
  // frame.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f.next().find("job-accepted"), 7u);
  EXPECT_EQ(f.next(), R"({"op":"job-error","job_id":"ninth","message":"print queue full: at most 8 jobs may wait at once"})");
  // The finished jobs are posted once their printers have come.
  EXPECT_TRUE(eventually([&] { return f.board_size() == 5; }));
}

TEST(PrinterTask, EndsQuietlyWhenTheLinkClosesMidJobOrBeforeTheAnnounce) {
  {
    TaskFixture f;
    f.start();
    (void)f.next();
    f.request("j");
    EXPECT_EQ(f.next(), R"({"op":"job-accepted","job_id":"j"})");
    f.send(PrinterFrame::JobChunk{"j", 0, b64("half"), false});
    // Closing the link with a chunk still outstanding ends the task without a job-error for the
    // half-received job.
    f.in.reset();
    ASSERT_TRUE(f.task.blocking_join_for(30s).has_value());
    EXPECT_TRUE(f.quiet());
  }
  {
    TaskFixture f;
    auto [in_tx, in_rx] = rt::make_channel<PrinterFrame>(32);
    auto [out_tx, out_rx] = rt::make_channel<PrinterFrame>(32);
    // Assigning an empty receiver drops the real one, which closes the outbound side before the
    // task starts. in_tx stays alive, so only the failed announce can end the task.
    out_rx = rt::Receiver<PrinterFrame>();
    auto task = rt::spawn(f.runtime->handle(), printer_task(f.runtime->handle(), std::move(in_rx), std::move(out_tx), f.board, f.spooler));
    ASSERT_TRUE(task.blocking_join_for(30s).has_value());  // ends although its inbound queue is open
    EXPECT_TRUE(logged("WARN quillmarsh: printer outbound closed before announce"));
  }
}

// Makes the spooler hang until the test lets it go (at the latest at the test's end).
struct Hang {
  // Shared with the waiters, so a spooler call still blocked, or one made later, keeps a valid
  // latch after this object is gone.
  std::shared_ptr<std::latch> latch = std::make_shared<std::latch>(1);
  std::atomic<bool> released{false};
  std::function<void()> waiter() const {
    return [l = latch] { l->wait(); };
  }
  void release() {
    // The exchange lets just one call count down. Both a test and the destructor may call release,
    // and taking a latch below zero is undefined behaviour.
    if (!released.exchange(true)) latch->count_down();
  }
  // The tests declare their Hang after the fixture, so this runs first and frees a blocked listing
  // before the runtime is shut down.
  ~Hang() { release(); }
};

// With the shared pool's threads occupied, the announce and the jobs can arrive only if listing
// printers does not need that pool.
TEST(PrinterTask, AJobIsPostedWithItsPrintersWhileTheSharedPoolIsHeld) {
  TaskFixture f;
  qm::testing::HeldThreads pool;  // released before the runtime is shut down
  pool.hold_shared_pool(f.runtime->handle());
  const auto start = std::chrono::steady_clock::now();
  f.start();
  EXPECT_EQ(f.next().find(R"({"op":"announce")"), 0u);
  for (const char* id : {"a", "b"}) {
    f.request(id);
    EXPECT_EQ(f.next(), std::string(R"({"op":"job-accepted","job_id":")") + id + R"("})");
    f.send(PrinterFrame::JobChunk{id, 0, b64("%PDF-"), true});
  }
  ASSERT_TRUE(eventually([&] { return f.board_size() == 2; }));
  // The time is only printed, not checked; the test's bounds are the waits in next() and
  // eventually.
  std::printf("announce and two jobs posted with the shared pool held: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::lock_guard<std::mutex> lock(f.board->mutex);
  for (const auto& job : f.board->jobs) {
    EXPECT_EQ(job.printers.size(), 3u);
    EXPECT_FALSE(job.printers_unavailable.has_value());
  }
}

TEST(PrinterTask, AHungSpoolerHoldsUpNoFrameAndLaterJobsKeepTheirLimit) {
  TaskFixture f;
  Hang spooler;
  f.spooler->before_list = spooler.waiter();
  f.timings = {100ms, 60s};  // the spooler comes back long before its limit
  f.start();
  // Frames are served while the listing and each job's printers are pending.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "j" + std::to_string(i);
    f.request(id);
    // The first reply is this acceptance and not the announce, so the pending listing does not
    // hold up the frame loop.
    EXPECT_EQ(f.next(), R"({"op":"job-accepted","job_id":")" + id + R"("})");
    f.send(PrinterFrame::JobChunk{id, 0, b64("%PDF-"), true});
  }
  // Jobs waiting for their printers count against the limit.
  f.request("ninth");
  EXPECT_EQ(f.next(), R"({"op":"job-error","job_id":"ninth","message":"print queue full: at most 8 jobs may wait at once"})");
  f.send(PrinterFrame::JobChunk{"ghost", 0, "", true});
  EXPECT_EQ(f.next(), R"({"op":"job-error","job_id":"ghost","message":"decode: unknown job ghost"})");
  // All eight jobs are complete, yet none is on the board: a job is posted only with its printers
  // or with the reason they are missing.
  EXPECT_EQ(f.board_size(), 0u);

  // The spooler answers: the announce goes out late, the jobs are posted in order.
  spooler.release();
  // The late announce still carries sequence 1.
  EXPECT_EQ(f.next().find(R"({"op":"announce","seq":1,)"), 0u);
  ASSERT_TRUE(eventually([&] { return f.board_size() == 8; }));
  std::lock_guard<std::mutex> lock(f.board->mutex);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(f.board->jobs[i].job_id, "j" + std::to_string(i));
    EXPECT_EQ(f.board->jobs[i].printers.size(), 3u);
  }
}

TEST(PrinterTask, PrintersThatDoNotComeWithinTheLimitLeaveTheJobUnavailable) {
  TaskFixture f;
  Hang spooler;
  f.spooler->before_list = spooler.waiter();
  // The second value is the limit that the messages below quote as "300 ms". The spooler stays
  // blocked past it, so each of the three jobs must run into the limit.
  f.timings = {100ms, 300ms};
  f.start();
  for (const char* id : {"a", "b", "c"}) {
    f.request(id);
    EXPECT_EQ(f.next(), std::string(R"({"op":"job-accepted","job_id":")") + id + R"("})");
    f.send(PrinterFrame::JobChunk{id, 0, b64("%PDF-"), true});
  }
  ASSERT_TRUE(eventually([&] { return f.board_size() == 3; }));
  {
    std::lock_guard<std::mutex> lock(f.board->mutex);
    for (std::size_t i = 0; i < 3; ++i) {
      const PendingPrintJob& job = f.board->jobs[i];
      EXPECT_EQ(job.job_id, std::string(1, static_cast<char>('a' + i)));
      EXPECT_TRUE(job.printers.empty());
      // The prompt says printing is unavailable, not that there is no printer.
      EXPECT_EQ(job.printers_unavailable, "cups did not answer within 300 ms");
    }
  }
  EXPECT_TRUE(logged("WARN quillmarsh: printer enumeration failed backend=\"cups\" "
                     "error=\"spooler error: cups did not answer within 300 ms\""));
  EXPECT_TRUE(logged("WARN quillmarsh: printers unavailable for a print job backend=\"cups\" "
                     "error=\"cups did not answer within 300 ms\""));
  // The channel still answers, and no announce follows a listing given up.
  f.request("d");
  EXPECT_EQ(f.next(), R"({"op":"job-accepted","job_id":"d"})");
  // The spooler answers only now, after the listing was given up, and that late result must not
  // produce an announce.
  spooler.release();
  EXPECT_TRUE(f.quiet());
  f.in.reset();
  ASSERT_TRUE(f.task.blocking_join_for(30s).has_value());
}

TEST(PrinterTask, PrinterOrderForThePrompt) {
  FakeSpooler s;
  s.printers = {{"beta", false}, {"Alpha", false}, {"alpha2", false}};
  auto names = [&] {
    std::vector<std::string> out;
    // Kept in a named variable so that the result outlives the loop over its value.
    const auto listed = local_printers_for_job(s);
    for (const auto& p : listed.value()) out.push_back(p.name + (p.is_default ? "*" : ""));
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  s.printers = {{"beta", true}, {"Alpha", false}, {"alpha2", false}};
  EXPECT_EQ(names(), (std::vector<std::string>{"beta*", "Alpha", "alpha2"}));
  // Compared in lower case, "office" is a prefix of "office-2", and the shorter name comes first
  // whatever the spooler's order.
  s.printers = {{"office-2", false}, {"Office", false}};
  EXPECT_EQ(names(), (std::vector<std::string>{"Office", "office-2"}));
  // Accented capitals sort with their small letters, after every ASCII letter (their
  // lower-case forms begin with the bytes C3 A4 and C3 A9): "Ärzte" beside "äpfel",
  // "Étage" beside "école", both after "zebra"; equal forms keep the spooler's order.
  s.printers = {{"\u00C9tage", false}, {"zebra", false}, {"\u00C4rzte", false}, {"\u00E9cole", false},
                {"\u00E4pfel", false}, {"Alpha", false}, {"\u00C9COLE", false}};
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "zebra", "\u00E4pfel", "\u00C4rzte", "\u00E9cole",
                                               "\u00C9COLE", "\u00C9tage"}));
}

TEST(PrinterTask, KillSwitchValues) {
  // Surrounding spaces and case are ignored, but the whole value has to match: "yes please" and
  // "TRUE1" begin with accepted words and still leave printing enabled.
  const std::vector<std::pair<const char*, bool>> cases = {
      {" Yes ", true}, {"1", true}, {"on", true}, {"TRUE", true}, {"yes please", false}, {"0", false}, {"", false}, {"TRUE1", false}};
  for (const auto& [value, on] : cases) {
    setenv("QUILLMARSH_DISABLE_LOCAL_PRINTING", value, 1);
    EXPECT_EQ(local_printing_disabled(), on) << value;
  }
  // The environment belongs to the whole process, so the variable is removed for later tests.
  // Unset counts the same as empty: printing stays enabled.
  unsetenv("QUILLMARSH_DISABLE_LOCAL_PRINTING");
  EXPECT_FALSE(local_printing_disabled());
}

}  // namespace
}  // namespace qm::native
