// Local printing end to end on loopback: the stand-in service's channel 2 against the
// client's session start-up with its real printer task, and a private CUPS scheduler with
// an IPP Everywhere printer as the local printer. The print prompt's buttons are pressed
// through the operations the prompt calls; the remote desktop is a stand-in viewer.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/core/testing/test_anchor.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/platform/spooler_cups.hpp"
#include "client/native/testing/private_cups.hpp"
#include "client/native/printing/print_job.hpp"
#include "client/native/app/session_startup.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_printing.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace bjson = boost::json;

using simtest::eventually;


class PrintingE2e : public testing::PrivateCupsSuite {
 protected:

  void start(std::vector<std::string> abilities = {"print"}) {
    sim::MuxServerOptions options;
    options.welcome = sim::welcome_json(abilities);
    auto session = simtest::start_sim_session(std::move(options));
    sim_ = std::move(session.sim);
    mux_ = session.mux;
    const broker::SessionResponseBody answer = session.answer;
    links_ = make_session_links("http://127.0.0.1", "bearer", answer);
    native::SessionConsumers c = native::default_session_consumers();
    c.run_rfb_session = simtest::stand_in_viewer;
    c.start_refresh_nudges = [](auto&&...) {};
    c.start_cap_refresh = [](auto&&...) {};
    c.persisted_downloads_dir = [] { return std::optional<std::string>(); };
    native::SessionStart s{runtime_->handle(), answer, std::nullopt, std::nullopt, ui_, links_, false};
    auto r = rt::spawn(runtime_->handle(), native::start_session(std::move(s), std::move(c)), "start_session").blocking_join();
    ASSERT_TRUE(r.finished() && r.value && !*r.value);
  }
  void TearDown() override {
    runtime_.reset();
    if (sim_) sim_->stop();
  }

  std::optional<PrintContext> print_context() { return links_->print_link.copy(); }
  std::size_t board_size() {
    auto ctx = print_context();
    std::lock_guard<std::mutex> lock(ctx->board->mutex);
    return ctx->board->jobs.size();
  }
  std::vector<bjson::object> frames(std::string_view op) { return sim::printer_frames_received(*mux_, op); }
  bool has_reply(std::string_view op, std::string_view job_id) {
    for (const auto& f : frames(op)) {
      if (f.at("job_id").as_string() == job_id) return true;
    }
    return false;
  }
  std::string alert_text() {
    auto ctx = print_context();
    std::lock_guard<std::mutex> lock(ctx->board->mutex);
    return ctx->board->alert ? ctx->board->alert->text : "(none)";
  }
  // Puts `job` on the board and presses Print for it, as the prompt does.
  std::optional<PrintSubmission> press_print(const sim::SimPrintJob& job) {
    if (!sim::send_print_job(*mux_, job)) return std::nullopt;
    if (!eventually([&] { return has_reply("job-accepted", job.job_id) && board_size() == 1; })) return std::nullopt;
    return act_on_print_prompt(*print_context(), true, false);
  }
  std::string error_for(std::string_view job_id) {
    for (const auto& f : frames("job-error")) {
      if (f.at("job_id").as_string() == job_id) return std::string(f.at("message").as_string());
    }
    return "(none)";
  }

  std::unique_ptr<sim::WorkspaceSim> sim_;
  sim::MuxServer* mux_ = nullptr;
  native::UiStateHandle ui_ = native::make_ui_state(native::UiState(native::ConnectRequest{"http://127.0.0.1", "demo"}));
  std::shared_ptr<SessionLinks> links_;
  std::optional<rt::Runtime> runtime_{std::in_place};
};

TEST_F(PrintingE2e, AJobFromTheWorkspaceReachesThePrinterOncePerCopy) {
  start();
  ASSERT_TRUE(eventually([&] { return !frames("announce").empty(); }));
  const auto announce = frames("announce");
  ASSERT_EQ(announce.size(), 1u);
  EXPECT_EQ(bjson::serialize(announce[0]),
            R"x({"op":"announce","seq":1,"printers":[{"id":"Desk","display_name":"Desk (default)","make_model":"Desk",)x"
            R"x("color":true,"duplex":true,"mime_supported":["application/pdf"]}]})x");

  sim::SimPrintJob job;
  job.job_id = "j1";
  job.printer_id = "Desk";
  job.copies = 2;
  job.duplex = true;
  job.media_size = "na_letter_8.5x11in";
  job.document = sim::sim_test_pdf();
  job.chunk_bytes = 200;
  const auto before = cups_->printed().size();
  ASSERT_TRUE(sim::send_print_job(*mux_, job));
  ASSERT_TRUE(eventually([&] { return has_reply("job-accepted", "j1") && board_size() == 1; }));
  auto ctx = print_context();
  {
    std::lock_guard<std::mutex> lock(ctx->board->mutex);
    const auto& pending = ctx->board->jobs.front();
    EXPECT_EQ(pending.printers, (std::vector<LocalPrinter>{{"Desk", "Desk", 0, true, true}}));
    EXPECT_EQ(pending.copies, 2u);
    EXPECT_TRUE(pending.two_sided);
    EXPECT_EQ(pending.paper, 1);
  }
  auto submission = act_on_print_prompt(*ctx, true, false);
  ASSERT_TRUE(submission.has_value());
  EXPECT_FALSE(act_on_print_prompt(*ctx, true, false).has_value());  // busy: no second print
  native::start_print_thread(*submission);

  ASSERT_TRUE(eventually([&] { return has_reply("job-done", "j1"); }));
  ASSERT_TRUE(cups_->wait_printed(before + 2)) << cups_->log();
  const auto printed = cups_->printed();
  for (std::size_t i = before; i < before + 2; ++i) {
    EXPECT_EQ(printed[i].document, job.document);
    EXPECT_EQ(printed[i].sides(), "two-sided-long-edge");
    EXPECT_EQ(printed[i].media_size(), "21590x27940");
    EXPECT_EQ(printed[i].job_name(), "Quillmarsh test page");
  }
  const auto done = frames("job-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(bjson::serialize(done[0]),
            R"({"op":"job-done","job_id":"j1","bytes":)" + std::to_string(job.document.size()) + "}");
  EXPECT_EQ(board_size(), 0u);
  EXPECT_FALSE(act_on_print_prompt(*ctx, true, false).has_value());
  // Every copy was submitted before the job-done was sent: no third copy can follow.
  EXPECT_EQ(cups_->printed().size(), before + 2);
  EXPECT_EQ(frames("job-done").size(), 1u);
}

TEST_F(PrintingE2e, CancelBadChunksAndNonPdfDocumentsAreAnswered) {
  start();
  ASSERT_TRUE(eventually([&] { return !frames("announce").empty(); }));
  auto ctx = print_context();

  sim::SimPrintJob cancelled;
  cancelled.job_id = "j2";
  cancelled.document = sim::sim_test_pdf();
  ASSERT_TRUE(sim::send_print_job(*mux_, cancelled));
  ASSERT_TRUE(eventually([&] { return board_size() == 1; }));
  EXPECT_FALSE(act_on_print_prompt(*ctx, false, true).has_value());
  ASSERT_TRUE(eventually([&] { return has_reply("job-error", "j2"); }));
  EXPECT_EQ(error_for("j2"), "cancelled by user: user dismissed the dialog");

  sim::SimPrintJob repeated;
  repeated.job_id = "j3";
  repeated.document = "%PDF-";
  ASSERT_TRUE(mux_->send_frame(2, sim::sim_job_request_json(repeated)));
  const std::string chunk = R"({"op":"job-chunk","job_id":"j3","seq":0,"data_b64":"JVBERi0=","last":false})";
  ASSERT_TRUE(mux_->send_frame(2, chunk));
  ASSERT_TRUE(mux_->send_frame(2, chunk));
  ASSERT_TRUE(eventually([&] { return has_reply("job-error", "j3"); }));
  EXPECT_EQ(error_for("j3"), "decode: out-of-order chunk: got seq=0 expected 1");

  sim::SimPrintJob not_pdf;
  not_pdf.job_id = "j4";
  not_pdf.document = "<html>not a document</html>";
  ASSERT_TRUE(sim::send_print_job(*mux_, not_pdf));
  ASSERT_TRUE(eventually([&] { return board_size() == 1; }));
  auto submission = act_on_print_prompt(*ctx, true, false);
  ASSERT_TRUE(submission.has_value());
  native::start_print_thread(*submission);
  ASSERT_TRUE(eventually([&] { return has_reply("job-error", "j4"); }));
  EXPECT_EQ(error_for("j4"), "document is not a PDF (it does not start with %PDF-)");
  EXPECT_EQ(board_size(), 0u);
}

// A title far longer than IPP's 255-byte names: the document prints, and the printer
// holds the title's first 255 bytes as the job's name. The workspace and the notice get
// the title as it came. (Mostly dots: the test printer names its spool file after the
// job, and would have no room for 255 letters.)
TEST_F(PrintingE2e, AJobWithA40000CharacterTitlePrintsUnderItsFirst255Bytes) {
  start();
  ASSERT_TRUE(eventually([&] { return !frames("announce").empty(); }));
  sim::SimPrintJob job;
  job.job_id = "long";
  job.title = "Quarterly report " + std::string(40000 - 17, '.');
  job.document = sim::sim_test_pdf();
  const auto before = cups_->printed().size();
  auto submission = press_print(job);
  ASSERT_TRUE(submission.has_value());
  native::start_print_thread(*submission);
  ASSERT_TRUE(eventually([&] { return has_reply("job-done", "long") || has_reply("job-error", "long"); }));
  ASSERT_TRUE(has_reply("job-done", "long")) << error_for("long");
  ASSERT_TRUE(cups_->wait_printed(before + 1)) << cups_->log();
  EXPECT_EQ(cups_->printed()[before].job_name(), job.title.substr(0, 255));
  EXPECT_EQ(cups_->printed()[before].document, job.document);
  auto ctx = print_context();
  std::lock_guard<std::mutex> lock(ctx->board->mutex);
  ASSERT_FALSE(ctx->board->notices.empty());
  EXPECT_EQ(ctx->board->notices.back(), "Printed \xe2\x80\x9c" + job.title + "\xe2\x80\x9d to Desk");
}

// Tests whose scheduler changes under them (refusing jobs, stopping) get one of their
// own, so the suite's stays as the other tests expect it.
class PrintingE2eOwnCups : public PrintingE2e {
 protected:
  void SetUp() override {
    ASSERT_TRUE(own_.ready()) << own_.log();
    ::setenv("CUPS_SERVER", own_.server().c_str(), 1);
  }
  void TearDown() override {
    PrintingE2e::TearDown();
    ::setenv("CUPS_SERVER", cups_->server().c_str(), 1);
  }
  testing::PrivateCups own_;
};

// A queue that refuses jobs answers the print at once, whatever the title's length (a
// 40,000-character one used to hold the prompt on "Printing..." for a minute), and the
// job leaves the board, so later jobs do not wait behind it.
TEST_F(PrintingE2eOwnCups, ARejectingQueueAnswersAtOnce) {
  ASSERT_TRUE(own_.reject_jobs("Desk")) << own_.log();
  start();
  ASSERT_TRUE(eventually([&] { return !frames("announce").empty(); }));
  sim::SimPrintJob job;
  job.job_id = "refused";
  job.title = std::string(40000, 'T');
  job.document = sim::sim_test_pdf();
  auto submission = press_print(job);
  ASSERT_TRUE(submission.has_value());
  const auto pressed = std::chrono::steady_clock::now();
  native::start_print_thread(*submission);
  ASSERT_TRUE(eventually([&] { return has_reply("job-error", "refused"); }));
  // Far inside libcups' own minute, on any machine.
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 30s);
  EXPECT_EQ(error_for("refused").rfind("copy 1/1: Print-Job failed with CUPS error server-error-not-accepting-jobs", 0),
            0u)
      << error_for("refused");
  EXPECT_EQ(board_size(), 0u);
  EXPECT_EQ(alert_text(),
            "Printing \xe2\x80\x9c" + std::string(80, 'T') +
                "\xe2\x80\xa6\xe2\x80\x9d failed: The printer refused the job: it is not accepting jobs. Check the "
                "printer, or print again and choose another one.");
}

// The print service as the system has it, stopping once the first copy of a job has
// reached the printer.
class StopsAfterTheFirstCopy final : public native::Spooler {
 public:
  StopsAfterTheFirstCopy(testing::PrivateCups& cups, std::size_t printed_before)
      : cups_(cups), printed_before_(printed_before) {}
  Result<std::vector<native::SpoolerPrinter>, std::string> list_printers() override { return real_.list_printers(); }
  bool duplex_capable(const std::string& printer) override { return real_.duplex_capable(printer); }
  Result<void, native::SpoolerError> print_file(const std::string& printer, const std::filesystem::path& file,
                                                const native::SpoolerJobOptions& options) override {
    auto printed = real_.print_file(printer, file, options);
    if (++calls_ == 1 && printed.ok() && cups_.wait_printed(printed_before_ + 1)) cups_.stop_scheduler();
    return printed;
  }

 private:
  native::CupsSpooler real_;
  testing::PrivateCups& cups_;
  std::size_t printed_before_;
  int calls_ = 0;
};

// The user learns how many copies were printed before the print service stopped, so as
// not to print those again.
TEST_F(PrintingE2eOwnCups, TheServiceStoppingBetweenCopiesSaysHowManyWerePrinted) {
  start();
  ASSERT_TRUE(eventually([&] { return !frames("announce").empty(); }));
  sim::SimPrintJob job;
  job.job_id = "partial";
  job.title = "Quarterly report";
  job.copies = 3;
  job.document = sim::sim_test_pdf();
  const auto before = own_.printed().size();
  auto submission = press_print(job);
  ASSERT_TRUE(submission.has_value());
  native::start_print_thread(*submission, std::make_shared<StopsAfterTheFirstCopy>(own_, before));
  ASSERT_TRUE(eventually([&] { return has_reply("job-error", "partial"); }, 120s)) << own_.log();
  EXPECT_EQ(error_for("partial"),
            "copy 2/3: Print-Job failed with CUPS error server-error-service-unavailable: the print service (CUPS) "
            "is not running or cannot be reached");
  EXPECT_EQ(alert_text(),
            "Printing \xe2\x80\x9cQuarterly report\xe2\x80\x9d failed: Printing is unavailable: the print service "
            "(CUPS) is not running on this computer. Start it and print again. 1 of the 3 copies was printed, so print "
            "only 2 more.");
  EXPECT_EQ(own_.printed().size(), before + 1);
  EXPECT_EQ(board_size(), 0u);
  EXPECT_FALSE(has_reply("job-done", "partial"));
}

TEST_F(PrintingE2e, TheKillSwitchAnnouncesNothing) {
  ::setenv("QUILLMARSH_DISABLE_LOCAL_PRINTING", "yes", 1);
  start();
  ::unsetenv("QUILLMARSH_DISABLE_LOCAL_PRINTING");
  ASSERT_TRUE(mux_->wait_until([&] { return !mux_->received_on(0).empty(); }, 30s));  // the first ping
  ASSERT_TRUE(mux_->send_frame(2, sim::sim_job_request_json(sim::SimPrintJob{})));
  ASSERT_TRUE(mux_->wait_until([&] { return mux_->received_on(0).size() >= 2; }, 30s));
  EXPECT_TRUE(mux_->received_on(2).empty());
  EXPECT_FALSE(links_->print_link.has_value());
}

}  // namespace
}  // namespace qm
