/*
 * Tests the board of waiting print jobs: what Print and Cancel do to the job at its head, which
 * reply goes to the workspace, and what the user is told. Each test puts jobs straight onto a
 * board, acts on the prompt, and reads the replies from a channel whose receiving end it holds
 * itself. When a print starts, the test gets the job back and plays the print thread by finishing
 * it with success or failure. No printer or spooler is involved.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "client/core/printing/print_board.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A board with its runtime and reply channel. The order of the members matters: context is built
// from the three above it, and members are initialised in the order they are declared. The helpers
// that read or fill the board lock its mutex themselves, so a test must not hold it when it calls
// them.
struct BoardFixture {
  rt::Runtime runtime;
  std::shared_ptr<PrintBoard> board = std::make_shared<PrintBoard>();
  std::pair<rt::Sender<PrinterFrame>, rt::Receiver<PrinterFrame>> queue = rt::make_channel<PrinterFrame>(32);
  PrintContext context{runtime.handle(), board, queue.first};

  void push(std::string id, std::string mime = "application/pdf", std::vector<LocalPrinter> printers = {{"P", "P", 0, true, true}}) {
    PendingPrintJob j;
    j.job_id = std::move(id);
    j.title = "Report";
    j.mime_type = std::move(mime);
    j.printers = std::move(printers);
    // One mebibyte of filler, not a real PDF; the tests below expect this size again in the
    // started job and in the job-done reply.
    j.data = std::make_shared<const std::vector<std::uint8_t>>(1048576, 'x');
    std::lock_guard<std::mutex> lock(board->mutex);
    board->jobs.push_back(std::move(j));
  }
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> lock(board->mutex);
    std::vector<std::string> out;
    for (const auto& j : board->jobs) out.push_back(j.job_id);
    return out;
  }
  // The next reply, encoded as the sender would write it.
  std::string reply() {
    // The long wait is only an upper limit. A reply that never comes turns into a text that fails
    // the comparison, instead of hanging the test.
    auto f = queue.second.blocking_recv_for(30s);
    if (!f.ok()) return "(no reply)";
    // Encoding also applies the frame's content rules, so a reply that breaks one shows up as the
    // error text.
    auto b = encode_printer_frame(*f);
    return b.ok() ? std::string(b->begin(), b->end()) : b.error().text();
  }
  // Waits the full 50 ms when it succeeds, so it is used sparingly.
  bool no_more_replies() { return !queue.second.blocking_recv_for(50ms).ok(); }
  // The alert's text while it is set, and the newest notice.
  std::pair<std::string, std::string> alert_and_notice() {
    std::lock_guard<std::mutex> lock(board->mutex);
    return {board->alert ? board->alert->text : "(none)", board->notices.empty() ? "(none)" : board->notices.back()};
  }
};

TEST(PrintBoard, RefusedTypeAndMissingPrinterAreAnsweredAndLeave) {
  BoardFixture f;
  f.push("png", "image/png");
  f.push("nop", "application/pdf", {});
  f.push("next");
  // The two flags are Print and Cancel. A value comes back only when a print is to start; a job
  // refused at once is answered and gives none.
  EXPECT_FALSE(act_on_print_prompt(f.context, true, false).has_value());
  EXPECT_EQ(f.reply(),
            R"({"op":"job-error","job_id":"png","message":"Quillmarsh can only print PDF jobs on Windows right now (got image/png)."})");
  // The prompt closes with the job: the user is told over the session, in their words.
  const std::string refused = "Printing \xe2\x80\x9cReport\xe2\x80\x9d failed: Only PDF documents can be printed; this "
                              "document is image/png. Save it as a PDF in the workspace and print it again.";
  EXPECT_EQ(f.alert_and_notice(), std::pair(refused, refused));
  EXPECT_FALSE(act_on_print_prompt(f.context, true, false).has_value());
  EXPECT_EQ(f.reply(), R"({"op":"job-error","job_id":"nop","message":"No local printer selected."})");
  const std::string no_printer = "Printing \xe2\x80\x9cReport\xe2\x80\x9d failed: No printer was chosen. Print again "
                                 "from the workspace and choose a printer.";
  EXPECT_EQ(f.alert_and_notice().first, no_printer);
  // Both refused jobs have left, and the one queued behind them is untouched.
  EXPECT_EQ(f.ids(), std::vector<std::string>{"next"});
  // Cancel is the user's own choice: no alert.
  EXPECT_FALSE(act_on_print_prompt(f.context, false, true).has_value());
  // The alert from the job before is still there, neither replaced nor cleared by the cancel.
  EXPECT_EQ(f.alert_and_notice().first, no_printer);
}

TEST(PrintBoard, PrintMarksTheHeadBusyOnceAndCancelIsRefusedWhileBusy) {
  BoardFixture f;
  f.push("a");
  f.push("b");
  {
    // The inner block frees the mutex before f.ids() below takes it again.
    std::lock_guard<std::mutex> lock(f.board->mutex);
    f.board->jobs.front().paper = 2;
    f.board->jobs.front().copies = 3;
    f.board->jobs.front().two_sided = true;
  }
  auto s = act_on_print_prompt(f.context, true, false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->job_id, "a");
  // Paper 2 is the legal size, as the media name test at the end also checks.
  EXPECT_EQ(s->media, "na_legal_8.5x14in");
  EXPECT_EQ(s->copies, 3u);
  EXPECT_TRUE(s->two_sided);
  EXPECT_EQ(s->printer.id, "P");
  EXPECT_EQ(s->data->size(), 1048576u);
  // A second Print, or a Cancel, on the busy head does nothing.
  EXPECT_FALSE(act_on_print_prompt(f.context, true, false).has_value());
  EXPECT_FALSE(act_on_print_prompt(f.context, false, true).has_value());
  // The busy job keeps its place at the head until its print is finished.
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.no_more_replies());

  finish_print_success(*s);
  EXPECT_EQ(f.reply(), R"({"op":"job-done","job_id":"a","bytes":1048576})");
  EXPECT_EQ(f.ids(), std::vector<std::string>{"b"});
  // Locked only now, after the last call to ids(), which takes the same mutex.
  std::lock_guard<std::mutex> lock(f.board->mutex);
  EXPECT_EQ(f.board->notices, std::vector<std::string>{"Printed \xe2\x80\x9cReport\xe2\x80\x9d to P"});
}

TEST(PrintBoard, AFailedPrintLeavesInOneStepAndNeverTakesAnotherJob) {
  BoardFixture f;
  // A print thread's outcome wakes the prompt, with the board unlocked.
  std::atomic<int> announced{0};
  std::atomic<bool> locked_during_call{false};
  // Captures a plain pointer: a shared one would have the board own a callback that owns the
  // board, and neither would be freed.
  f.board->on_change = [&announced, &locked_during_call, b = f.board.get()] {
    ++announced;
    // Does not wait for the mutex; failing to get it sets the flag that the last check reads.
    std::unique_lock<std::mutex> probe(b->mutex, std::try_to_lock);
    if (!probe.owns_lock()) locked_during_call = true;
  };
  f.push("a");
  auto s = act_on_print_prompt(f.context, true, false);
  ASSERT_TRUE(s.has_value());
  // The head changed meanwhile (a later job with the same place): the failure does not touch it.
  pop_pending_print_entry(*f.board);
  f.push("b");
  const PrintFailure boom{PrintFailureKind::Refused, "copy 1/1: boom", {}};
  // The workspace still gets its answer for "a", since the started job carries its own id, but "b"
  // must stay.
  finish_print_failure(*s, boom);
  EXPECT_EQ(f.reply(), R"({"op":"job-error","job_id":"a","message":"copy 1/1: boom"})");
  EXPECT_EQ(f.ids(), std::vector<std::string>{"b"});

  // "b" can still be printed, so the failure of "a" did not mark it busy either.
  auto t = act_on_print_prompt(f.context, true, false);
  ASSERT_TRUE(t.has_value());
  finish_print_failure(*t, boom);
  EXPECT_EQ(f.reply(), R"({"op":"job-error","job_id":"b","message":"copy 1/1: boom"})");
  EXPECT_TRUE(f.ids().empty());
  // The user's text leaves out "copy 1/1: boom", which only the reply carries.
  const std::string failed =
      "Printing \xe2\x80\x9cReport\xe2\x80\x9d failed: The printer refused the job. Check the printer and print again.";
  EXPECT_EQ(f.alert_and_notice(), std::pair(failed, failed));
  // Two failures were finished, so two calls are expected; taking a job off by hand adds none.
  EXPECT_EQ(announced.load(), 2);
  EXPECT_FALSE(locked_during_call.load());
}

TEST(PrintBoard, CancelAnswersAndTheJobsComeInOrder) {
  BoardFixture f;
  f.push("A");
  f.push("B");
  f.push("C");
  for (const char* id : {"A", "B", "C"}) {
    EXPECT_EQ(f.ids().front(), id);
    EXPECT_FALSE(act_on_print_prompt(f.context, false, true).has_value());
    EXPECT_EQ(f.reply(), std::string(R"({"op":"job-error","job_id":")") + id +
                             R"(","message":"cancelled by user: user dismissed the dialog"})");
  }
  EXPECT_TRUE(f.ids().empty());
  // With an empty board even both flags together do nothing and send no reply.
  EXPECT_FALSE(act_on_print_prompt(f.context, true, true).has_value());
  EXPECT_TRUE(f.no_more_replies());
}

// "B" is on the board but not at the head, so removing it changes nothing. Removing "A" takes the
// first one only; the later job with the same id stays.
TEST(PrintBoard, RemovalLooksOnlyAtTheHead) {
  BoardFixture f;
  f.push("A");
  f.push("B");
  f.push("A");
  remove_pending_print_entry(*f.board, "B");
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A", "B", "A"}));
  remove_pending_print_entry(*f.board, "A");
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"B", "A"}));
}

TEST(PrintBoard, RepliesToAnEndedSessionAreDroppedQuietly) {
  BoardFixture f;
  // Assigning an empty receiver destroys the old one, so the channel has no reader when the
  // replies are sent. The two calls pass simply by returning.
  f.queue.second = rt::Receiver<PrinterFrame>();  // the sender task is gone
  spawn_job_error_reply(f.context, "j", "m");
  spawn_job_done_reply(f.context, "j", 1);
  for (int i = 0; i < 20; ++i) push_print_notice(*f.board, std::to_string(i));
  for (int i = 20; i < 40; ++i) push_print_notice(*f.board, std::to_string(i));
  std::lock_guard<std::mutex> lock(f.board->mutex);
  EXPECT_EQ(f.board->notices.size(), kMaxPrintNotices);
  // Of the notices 0 to 39 the oldest eight are gone: 8 to 39 remain, which makes 32.
  EXPECT_EQ(f.board->notices.front(), "8");
}

TEST(PrintBoard, PaperChoicesAndMediaNames) {
  EXPECT_EQ(media_name_for_paper(0), "iso_a4_210x297mm");
  EXPECT_EQ(media_name_for_paper(1), "na_letter_8.5x11in");
  EXPECT_EQ(media_name_for_paper(2), "na_legal_8.5x14in");
  EXPECT_EQ(paper_for_media_name("na_letter_8.5x11in"), 1);
  EXPECT_EQ(paper_for_media_name("na_legal_8.5x14in"), 2);
  // Names are matched with their letter case. Whatever is not recognised, the empty name included,
  // falls back to 0, which is A4.
  EXPECT_EQ(paper_for_media_name("NA_LETTER_8.5X11IN"), 0);
  EXPECT_EQ(paper_for_media_name(""), 0);
}

}  // namespace
}  // namespace qm
