// Texts a peer chooses, drawn through every screen and window that shows them: chat
// messages and names, refusal reasons and broker errors, file names and transfer
// failures, printer names and job titles, update hints, recovery questions. Random texts
// of up to 1 MiB (long words, line feeds, broken UTF-8, characters the fonts lack) never
// trip the toolkit's assertions, and no draw command passes the 65,536 vertices a
// renderer can address. The frames are laid out without a renderer.

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "client/core/json/json_writer.hpp"
#include "client/core/chat/chat.hpp"
#include "client/core/files/transfer_board.hpp"
#include "client/core/printing/print_board.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/chat/chat_window.hpp"
#include "client/native/files/transfers_drawer.hpp"
#include "client/native/platform/fake_url_opener.hpp"
#include "client/native/printing/printer_panel.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/screens/session_alert.hpp"
#include "client/native/testing/headless_imgui.hpp"

namespace qm::native {
namespace {

// Pieces a hostile text is made of: words, blanks, line feeds, format and id markers,
// accents, characters no font here draws, broken bytes and one word longer than a line.
const std::vector<std::string> kPieces = {
    "a",  "Z",      "0",      " ",      "  ",           "\n",         "\t",          "%s%n", "##", "###",
    "\u00e9", "\u2026", "\u0301", "\u4e2d", "\U0001F600", "\xff", "\xc3", "\x80", "\r\n",
    "averyveryverylongwordwithoutanyblankinitatall",
};

class RandomTexts {
 public:
  explicit RandomTexts(unsigned seed) : rng_(seed) {}

  // A text of one of the lengths that matter: nothing, a line, a paragraph, past what
  // one text call can draw (16K), far past it, and a mebibyte.
  std::string next() {
    static constexpr std::size_t kLengths[] = {0, 1, 60, 700, 5000, 17000, 200000, 1 << 20};
    const std::size_t length = kLengths[pick(std::size(kLengths))];
    std::string out;
    out.reserve(length + 8);
    // A run of one piece now and then: one unbroken word of thousands of characters.
    while (out.size() < length) {
      const std::string& piece = kPieces[pick(kPieces.size())];
      const std::size_t times = pick(4) == 0 ? 1 + pick(2000) : 1;
      for (std::size_t i = 0; i < times && out.size() < length; ++i) out += piece;
    }
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

std::string chat_payload(const std::string& from, const std::string& to, const std::string& text) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("from").string(from).key("to").string(to).key("text").string(text).end_object();
  return out;
}

struct Screens {
  test::HeadlessImGui gui{ImVec2(1280, 800)};
  rt::Runtime runtime;
  rt::RuntimeHandle handle = runtime.handle();
  UiStateHandle ui = make_ui_state(Login{});
  FakeUrlOpener opener;
  std::optional<UiState> next_state;
  ScreenContext context{nullptr, next_state, ui, handle, opener};
  std::shared_ptr<SharedChatState> chat = std::make_shared<SharedChatState>();
  std::pair<rt::Sender<MuxPayload>, rt::Receiver<MuxPayload>> chat_queue = rt::make_channel<MuxPayload>(4);
  std::optional<ChatLink> chat_link;
  UploadContext upload;

  Screens() {
    chat->state = new_session_chat_state();
    chat_link = ChatLink{PayloadSender(chat_queue.first), chat};
    upload.board = std::make_shared<SharedTransferBoard>();
    upload.abilities.file_upload = true;
    upload.abilities.file_download = true;
  }

  // Frames of `body` in a window the size of the client's central panel, with the chat
  // window and the transfers drawer beside it; each frame's draw data is checked.
  void frames(const std::function<void()>& body, int count = 2) {
    for (int i = 0; i < count; ++i) {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(520, 700));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(48, 48));
      ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::PopStyleVar();
      body();
      ImGui::End();
      bool open = true;
      show_chat_window(open, true, chat_link);
      ImGui::SetNextWindowPos(ImVec2(560, 400));
      ImGui::Begin("transfers", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      bool audit = true;
      transfer_list_panel(open, upload, audit);
      ImGui::End();
      ImGui::Render();
      ASSERT_LE(test::largest_command_vertices(), 65536u);
    }
  }
};

TEST(PeerTexts, AnyTextThroughEveryScreenThatShowsOne) {
  Screens s;
  RandomTexts texts(20260117);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Chat: a message, its sender and its addressee.
    const std::string payload = chat_payload(texts.next(), texts.next(), texts.next());
    {
      std::lock_guard<std::mutex> lock(s.chat->mutex);
      append_chat_entry(s.chat->state, chat_entry_from_payload(std::span(
                                           reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
    }
    // Transfers: a download's name and the reason it failed, a reason's notice.
    TransferRecord download;
    download.transfer_id = texts.next();
    download.filename = texts.next();
    download.direction = TransferDirection::Download;
    insert_transfer(*s.upload.board, download);
    record_transfer_failure(*s.upload.board, download.transfer_id, texts.next());
    push_audit_line(*s.upload.board, "channel4: FAIL reject received id=" + texts.next());

    // The ended screen with a refusal reason and the transfers the end cut off.
    const Ended ended{texts.next(), end_transfers_in_flight(*s.upload.board)};
    InterruptedTransfers cut{{texts.next(), texts.next()}, 7};
    const Ended ended_with_names{texts.next(), cut};
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { ended_screen(ended, s.next_state); }));
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { ended_screen(ended_with_names, s.next_state); }));

    // Broker texts on the account screens.
    Login login{"https://broker.example", texts.next(), "", texts.next(), texts.next()};
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { login_screen(login, nullptr, s.next_state); }));
    TwoFactor two_factor;
    two_factor.username = texts.next();
    two_factor.error = "verify: " + texts.next();
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { two_factor_screen(two_factor, s.context); }));
    RecoverySetupForm recovery;
    recovery.catalogue = {{"pet", texts.next()}, {"street", texts.next()}};
    recovery.second_question = 1;
    recovery.error = texts.next();
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { recovery_setup_screen(recovery, s.context); }));
    PasswordReset reset;
    reset.questions = {{"pet", texts.next()}, {"street", texts.next()}};
    reset.answers = {"", ""};
    reset.challenge = "c";
    reset.info = texts.next();
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { password_reset_screen(reset, s.context); }));
    AdminPasskey admin{"https://broker.example", "admin", texts.next(), texts.next(), false};
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { admin_passkey_screen(admin, s.context); }));
    broker::UpdateHint hint{"1.0.2", texts.next(), "https://example.invalid", texts.next()};
    bool dismissed = false;
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { update_notice(hint, dismissed, s.opener); }));

    // Printing: printer names, the job's title, its status, the banner of its failure.
    PendingPrintJob job;
    job.title = texts.next();
    job.printers = {{texts.next(), texts.next(), 0, true, true}, {"Plain", texts.next(), 1, false, false}};
    job.status = texts.next();
    ASSERT_NO_FATAL_FAILURE(s.frames([&] { (void)printer_panel(job); }));
    const ShownAlert print_alert{print_failed_text(texts.next(), print_failure_user_text(refused_type_failure(texts.next())))};
    const ShownAlert raw_alert{texts.next()};
    std::optional<Alert> download_alert;
    {
      std::lock_guard<std::mutex> lock(s.upload.board->mutex);
      download_alert = s.upload.board->board.alert;
    }
    ASSERT_TRUE(download_alert);
    for (const ShownAlert& alert : {print_alert, raw_alert, ShownAlert{download_alert->text}}) {
      ASSERT_NO_FATAL_FAILURE(s.frames([&] { session_alert_banner(alert, ImVec2(0, 0), ImVec2(1280, 800)); }));
    }
  }
}

}  // namespace
}  // namespace qm::native
