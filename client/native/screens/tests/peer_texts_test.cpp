// Texts a peer chooses, drawn through every screen and window that shows them: chat
// messages and names, refusal reasons and broker errors, file names and transfer
// failures, printer names and job titles, update hints, recovery questions. Random texts
// of up to 1 MiB (long words, line feeds, broken UTF-8, characters the fonts lack) never
// trip the toolkit's assertions, and no draw command passes the 65,536 vertices a
// renderer can address; characters past U+FFFF in them are drawn with their own glyphs.
// The frames are laid out without a renderer.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "client/core/base/stand_ins.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/json/json_writer.hpp"
#include "client/core/chat/chat.hpp"
#include "client/core/files/transfer_board.hpp"
#include "client/core/printing/print_board.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/chat/chat_window.hpp"
#include "client/native/files/drawer_model.hpp"
#include "client/native/files/transfers_drawer.hpp"
#include "client/native/platform/fake_url_opener.hpp"
#include "client/native/printing/printer_panel.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/screens/session_alert.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/testing/own_fonts.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "client/native/ui/bidi.hpp"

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

  void add_chat(const std::string& from, const std::string& text) {
    const std::string payload = chat_payload(from, "me", text);
    std::lock_guard<std::mutex> lock(chat->mutex);
    append_chat_entry(chat->state, chat_entry_from_payload(std::span(
                                       reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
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

// The machine's fonts for a test: Symbola alone, for the characters past U+FFFF; set
// before the fonts are loaded.
struct WithSymbola {
  const test::TempDir dir;
  const test::OwnFonts own = test::write_own_fonts(dir, {test::kSymbola});
  const std::string& missing = own.missing;
  WithSymbola() { ::setenv("FONTCONFIG_FILE", own.config_file.c_str(), 1); }
  ~WithSymbola() { ::unsetenv("FONTCONFIG_FILE"); }
  WithSymbola(const WithSymbola&) = delete;
  WithSymbola& operator=(const WithSymbola&) = delete;
};

// An emoji in a peer's text reaches the draw list as its stand-in, drawn with its own
// glyph, wherever the text is shown: never as U+FFFD, which is what the toolkit makes of
// a character past U+FFFF handed to it as kept. Each case's emoji is its own, so each
// place is told apart; Symbola, pinned here, has them all.
TEST(PeerTexts, CharactersPastU_FFFFAreDrawnAsStandInsWhereverShown) {
  const WithSymbola symbola;
  ASSERT_TRUE(symbola.missing.empty()) << symbola.missing << " is missing (scripts/install-deps installs it)";
  Screens s;
  test::FontTexels texels(*ImGui::GetIO().Fonts);

  PendingPrintJob job;
  job.title = "Report";
  struct Case {
    const char* where;
    char32_t c;
    std::function<void(const std::string& with_c)> show;
  };
  const std::vector<Case> cases = {
      {"a file name in a transfer's bar", U'\U0001F4C4',
       [&](const std::string& t) {
         TransferRecord r;
         r.transfer_id = "t1";
         r.filename = "notes " + t + ".txt";
         r.direction = TransferDirection::Download;
         insert_transfer(*s.upload.board, r);
       }},
      {"a failed upload's reason under its row and in the notice", U'\U0001F4A5',
       [&](const std::string& t) {
         TransferRecord r;
         r.transfer_id = "t2";
         r.filename = "plan.odt";
         r.direction = TransferDirection::Upload;
         insert_transfer(*s.upload.board, r);
         record_transfer_failure(*s.upload.board, r.transfer_id, "disk full " + t);
       }},
      {"a chat sender's name", U'\U0001F44D', [&](const std::string& t) { s.add_chat("Ana " + t, "hello"); }},
      {"a chat message", U'\U0001F600', [&](const std::string& t) { s.add_chat("Bo", "see you " + t); }},
      {"a printer's name", U'\U0001F5A8',
       [&](const std::string& t) { job.printers = {{"office", "Office " + t, 0, true, false}}; }},
  };
  for (const Case& c : cases) {
    std::string with_c;
    append_utf8(with_c, c.c);
    c.show(with_c);
  }
  const auto draw = [&] { (void)printer_panel(job); };
  ASSERT_NO_FATAL_FAILURE(s.frames(draw, 1));
  ASSERT_TRUE(test::add_wanted_glyphs(texels));
  ASSERT_NO_FATAL_FAILURE(s.frames(draw, 1));
  EXPECT_EQ(texels.faults, std::vector<std::string>{});

  const std::string drawn = test::drawn_text();
  const ImFont* body = ImGui::GetIO().FontDefault;
  std::string fallback;
  append_utf8(fallback, body->FallbackGlyph->Codepoint);
  EXPECT_EQ(drawn.find(fallback), std::string::npos) << drawn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::string stand_in;
    append_utf8(stand_in, stand_ins::stand_in_for(c.c));
    EXPECT_NE(drawn.find(stand_in), std::string::npos) << drawn;
  }
}

// A transfer's label goes into its bar when it fits there, measured by the glyphs drawn
// for it: a name of bold mathematical capitals, far narrower than U+FFFD, that fits only
// by its own glyphs' widths is shown in the bar, the drawer as tall as with a short name.
TEST(PeerTexts, ATransferLabelFitsItsBarByTheGlyphsDrawnForIt) {
  const WithSymbola symbola;
  ASSERT_TRUE(symbola.missing.empty()) << symbola.missing << " is missing (scripts/install-deps installs it)";
  Screens s;
  test::FontTexels texels(*ImGui::GetIO().Fonts);
  const auto show_only = [&](const std::string& name) {
    s.upload.board = std::make_shared<SharedTransferBoard>();
    TransferRecord r;
    r.transfer_id = "t";
    r.filename = name;
    r.direction = TransferDirection::Download;
    insert_transfer(*s.upload.board, r);
    return r;
  };
  const char32_t capital = U'\U0001D400';
  std::string one;
  append_utf8(one, capital);
  show_only(one);
  ASSERT_NO_FATAL_FAILURE(s.frames([] {}, 1));
  ASSERT_TRUE(test::add_wanted_glyphs(texels));

  // As many capitals as the bar holds, more than it would hold were each as wide as U+FFFD.
  const ImFont* f = ImGui::GetIO().FontDefault;
  const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(stand_ins::stand_in_for(capital)));
  ASSERT_TRUE(g);
  const float room = 410.0f - 2.0f * ImGui::GetStyle().FramePadding.x;
  // As drawn: the isolates around the name take no room.
  const std::string rest = ui::visual_order(row_label(show_only(""), std::chrono::steady_clock::now()));
  const float rest_width = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, rest.c_str()).x;
  const int count = static_cast<int>((room - rest_width - 2.0f) / g->AdvanceX);
  ASSERT_GT(count * f->FallbackAdvanceX + rest_width, room);
  std::string name;
  for (int i = 0; i < count; ++i) name += one;

  const auto drawer_height = [&](const std::string& shown) {
    show_only(shown);
    s.frames([] {}, 3);
    return ImGui::FindWindowByName("transfers")->Size.y;
  };
  EXPECT_EQ(drawer_height(name), drawer_height("a"));
}

}  // namespace
}  // namespace qm::native
