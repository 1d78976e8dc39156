// The clipboard end to end: the client's session start-up and clipboard thread against the
// stand-in on loopback (its channel-3 clipboard and its RFB desktop on channel 1), on the
// real X11 clipboard of a private Xvfb where xclip is the other program. Pasted files go
// up through file transfer to the stand-in's channel 4.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <regex>

#include "client/core/base/log.hpp"
#include "client/core/clipboard/file_stage.hpp"
#include "client/core/clipboard/png_codec.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/app/session_startup.hpp"
#include "client/native/clipboard/clipboard_sync.hpp"
#include "client/native/testing/x_tools.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One display for the whole program: the client's clipboard service is process-wide and
// stays on the display it first opened.
test::XDisplay& display() {
  static test::XDisplay x;
  return x;
}

struct ClipboardSession {
  explicit ClipboardSession(std::vector<std::string> abilities, std::optional<std::string> greeting = std::nullopt)
      : clip(std::make_shared<sim::SimClipboard>(std::move(greeting))) {
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json(abilities);
    o.channel_services = {clip, desktop};
    files->attach(o);
    auto s = simtest::start_sim_session(std::move(o));
    sim_ = std::move(s.sim);
    mux = s.mux;
    answer = s.answer;
  }
  ~ClipboardSession() {
    // The clipboard thread sends into the runtime's queues until it has ended.
    native::stop_clipboard_sync_threads();
    runtime.reset();
    sim_.reset();
  }

  // Without `uploads`, pasted files go up through the client's own file transfer.
  std::optional<std::string> start(std::optional<native::ClipboardUploadHooks> uploads = std::nullopt) {
    native::SessionConsumers c = native::default_session_consumers();
    if (uploads) c.clipboard_uploads = std::move(*uploads);
    c.start_refresh_nudges = [](auto&&...) {};
    c.start_cap_refresh = [](auto&&...) {};
    c.persisted_downloads_dir = [] { return std::optional<std::string>(); };
    c.ping_interval_secs = 1;
    links = make_session_links("http://127.0.0.1", "bearer", answer);
    native::SessionStart s{runtime->handle(), answer, std::nullopt, std::nullopt, ui, links, false};
    auto h = rt::spawn(runtime->handle(), native::start_session(std::move(s), std::move(c)), "start_session");
    auto r = h.blocking_join();
    return r.value ? *r.value : std::optional<std::string>("start-up did not finish");
  }

  std::string file(const std::string& name, const std::string& data) { return test::write_file(dir / name, data); }

  std::shared_ptr<sim::SimClipboard> clip;
  std::shared_ptr<sim::SimRfbDesktop> desktop = std::make_shared<sim::SimRfbDesktop>();
  std::shared_ptr<sim::SimFiles> files = std::make_shared<sim::SimFiles>();
  std::unique_ptr<sim::WorkspaceSim> sim_;
  sim::MuxServer* mux = nullptr;
  broker::SessionResponseBody answer;
  native::UiStateHandle ui = native::make_ui_state(native::UiState(native::ConnectRequest{"http://127.0.0.1", "demo"}));
  std::shared_ptr<SessionLinks> links;
  std::optional<rt::Runtime> runtime{std::in_place};
  native::test::TempDir tmp;
  fs::path dir{tmp.path()};
};

class ClipboardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display().ok()) << "no Xvfb display could be started";
    setenv("DISPLAY", display().name().c_str(), 1);
  }
  static std::optional<std::string> local_text(const std::string& target = "UTF8_STRING") {
    return test::xclip_get(display().name(), target);
  }
  static bool local_text_is(const std::string& want) {
    return test::eventually([&] { return local_text() == want; });
  }
};

std::vector<std::uint8_t> sample_png(std::uint32_t w, std::uint32_t h, std::uint8_t seed, clipboard::RgbaImage* pixels) {
  clipboard::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(i * 7 + seed);
  auto png = clipboard::encode_png_rgba(w, h, img.rgba);
  if (pixels != nullptr) *pixels = img;
  return png.ok() ? *png : std::vector<std::uint8_t>{};
}

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST_F(ClipboardE2e, TextsAndImagesTravelBothWays) {
  ClipboardSession s({"clipboard_copy_out", "clipboard_paste_in"});
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.mux->wait_until([&] { return s.desktop->sessions() == 1; }, 20s));

  // Local to the workspace: an envelope with the whole text, and ClientCutText in Latin-1.
  ASSERT_TRUE(test::xclip_put(display().name(), s.file("t1", "copied here é €"), "UTF8_STRING"));
  ASSERT_TRUE(s.mux->wait_until([&] { return contains(s.clip->texts(), std::string("copied here é €")); }, 20s));
  ASSERT_TRUE(s.mux->wait_until(
      [&] { return contains(s.desktop->client_cut_texts(), std::string("copied here \xE9 ?")); }, 20s));

  // Workspace to local: an envelope, then a cut text.
  ASSERT_TRUE(s.mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::text_envelope("from the workspace ✓")));
  EXPECT_TRUE(local_text_is("from the workspace ✓"));
  ASSERT_TRUE(s.mux->send_frame(sim::kRfbChannel, sim::SimRfbDesktop::server_cut_text("cut \xE9t\xE9")));
  EXPECT_TRUE(local_text_is("cut été"));

  // Hostile channel-3 payloads change nothing and stop nothing.
  for (std::string_view bad : {R"({"kind":"text","bytes":"not base64!"})", R"({"kind":"png","bytes":"AAAA"})",
                               R"({"kind":"text"})", "\xff\xfe", R"({"kind":"format-list","clipboard_id":"x","sequence":1,"files":[]})"}) {
    ASSERT_TRUE(s.mux->send_frame(sim::kClipboardChannel, bad));
  }
  // A PNG whose header claims 40000 x 40000 pixels.
  auto bomb = sample_png(2, 2, 1, nullptr);
  ASSERT_FALSE(bomb.empty());
  bomb[16] = 0;
  bomb[17] = 0;
  bomb[18] = 0x9C;
  bomb[19] = 0x40;
  ASSERT_TRUE(s.mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::png_envelope(bomb)));

  // An image from the workspace: what xclip reads decodes to the same pixels.
  clipboard::RgbaImage remote;
  ASSERT_TRUE(s.mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::png_envelope(sample_png(31, 7, 5, &remote))));
  std::optional<clipboard::RgbaImage> got;
  ASSERT_TRUE(test::eventually([&] {
    auto png = local_text("image/png");
    if (!png) return false;
    auto img = clipboard::decode_png_rgba(std::vector<std::uint8_t>(png->begin(), png->end()));
    if (img.ok()) got = *img;
    return img.ok();
  }));
  EXPECT_EQ(*got, remote);

  // A local image goes to the workspace as a PNG envelope of the same pixels.
  clipboard::RgbaImage local;
  const auto local_png = sample_png(9, 12, 77, &local);
  ASSERT_TRUE(test::xclip_put(display().name(), s.file("p.png", std::string(local_png.begin(), local_png.end())), "image/png"));
  ASSERT_TRUE(s.mux->wait_until(
      [&] {
        for (const auto& p : s.clip->pngs()) {
          auto img = clipboard::decode_png_rgba(p);
          if (img.ok() && *img == local) return true;
        }
        return false;
      },
      20s));
  EXPECT_TRUE(s.clip->format_lists().empty());
}

TEST_F(ClipboardE2e, NothingIsPolledOrSentWithoutTheClipboardAbilities) {
  ClipboardSession s({"print"});
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.mux->wait_until([&] { return s.desktop->sessions() == 1; }, 20s));
  ASSERT_TRUE(test::xclip_put(display().name(), s.file("t", "stays local"), "UTF8_STRING"));
  ASSERT_TRUE(local_text_is("stays local"));
  ASSERT_TRUE(s.mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::text_envelope("never applied")));
  // Pings answered once a second: three of them cover several poll periods.
  const std::size_t pongs = s.mux->pongs_sent();
  ASSERT_TRUE(s.mux->wait_until([&] { return s.mux->pongs_sent() >= pongs + 3; }, 30s));
  EXPECT_TRUE(s.clip->received().empty());
  EXPECT_TRUE(s.desktop->client_cut_texts().empty());
  EXPECT_EQ(local_text(), "stays local");
}

TEST_F(ClipboardE2e, CopyOutOnlyAppliesButNeverSends) {
  // The demo's greeting: a text the workspace puts on the clipboard as the session starts.
  ClipboardSession s({"clipboard_copy_out"}, "greeting from the workspace");
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.mux->wait_until([&] { return s.desktop->sessions() == 1; }, 20s));
  EXPECT_TRUE(local_text_is("greeting from the workspace"));
  ASSERT_TRUE(s.mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::text_envelope("workspace text")));
  EXPECT_TRUE(local_text_is("workspace text"));
  ASSERT_TRUE(test::xclip_put(display().name(), s.file("t", "local only"), "UTF8_STRING"));
  ASSERT_TRUE(local_text_is("local only"));
  const std::size_t pongs = s.mux->pongs_sent();
  ASSERT_TRUE(s.mux->wait_until([&] { return s.mux->pongs_sent() >= pongs + 3; }, 30s));
  EXPECT_TRUE(s.clip->received().empty());
  EXPECT_TRUE(s.desktop->client_cut_texts().empty());
}

TEST_F(ClipboardE2e, AStoppedClipboardThreadHasLetGoOfTheSession) {
  ClipboardSession s({"clipboard_copy_out", "clipboard_paste_in"}, "greeting from the workspace");
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(local_text_is("greeting from the workspace"));
  EXPECT_EQ(s.links->clipboard_sync_active.use_count(), 2) << "the thread holds the session's flags while it runs";
  native::stop_clipboard_sync_threads();
  // Whatever it held of the session (and might send into) is let go before the stop returns.
  EXPECT_EQ(s.links->clipboard_sync_active.use_count(), 1);
  EXPECT_EQ(s.links->file_paste_requested.use_count(), 1);
}

// Pastes in a session: puts a list on the user's clipboard and asks for a file paste, as
// Ctrl+V in the session view does; reads the board's clipboard-file audit lines.
struct Paster {
  ClipboardSession& s;

  void paste_list(const std::string& list) {
    ASSERT_TRUE(test::xclip_put(display().name(), s.file("list", list), "text/uri-list"));
    // xclip takes the selection from a process it forks: wait until it serves the list.
    ASSERT_TRUE(test::eventually([&] { return test::xclip_get(display().name(), "text/uri-list") == list; }));
    s.links->file_paste_requested->store(true);
  }
  void paste(const std::vector<std::string>& paths) { paste_list(clipboard::make_uri_list(paths)); }

  // Waits until the thread has taken the request and finished the cycle that served it:
  // the thread applies a text from the workspace only in a later cycle (copying out must be
  // granted). The text replaces the file list on the user's clipboard.
  bool settled() {
    if (!test::eventually([&] { return !s.links->file_paste_requested->load(); })) return false;
    const std::string mark = "settled " + std::to_string(++marks);
    if (!s.mux->send_frame(sim::kClipboardChannel, sim::SimClipboard::text_envelope(mark))) return false;
    return test::eventually([&] { return test::xclip_get(display().name()) == mark; });
  }
  int marks = 0;

  std::vector<std::string> clip_audit() const {
    std::vector<std::string> out;
    auto ctx = s.links->upload.copy();
    if (!ctx) return out;
    std::lock_guard lock(ctx->board->mutex);
    for (const auto& l : ctx->board->board.audit_lines) {
      if (l.starts_with("clipboard-file: ")) out.push_back(l);
    }
    return out;
  }
  // The clipboard-file lines written after the first `from`.
  std::vector<std::string> clip_audit_since(std::size_t from) const {
    auto all = clip_audit();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
};

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::vector<std::string> transfer_ids(const std::string& format_list) {
  static const std::regex id(R"re("transfer_id":"([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(format_list.begin(), format_list.end(), id), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The stand-in's upload of `name`, once its completion arrived.
std::optional<sim::SimUpload> finished_upload(ClipboardSession& s, const std::string& name) {
  std::optional<sim::SimUpload> u;
  s.files->wait_until(
      [&] {
        u = s.files->upload_named(name);
        return u && u->completed;
      },
      30s);
  return u && u->completed ? u : std::nullopt;
}

TEST_F(ClipboardE2e, PastedFilesUploadByteExactUnderTheIdsOfTheirFormatList) {
  ClipboardSession s({"clipboard_copy_out", "clipboard_paste_in", "file_upload"});
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.mux->wait_until([&] { return s.desktop->sessions() == 1; }, 20s));
  Paster p{s};

  // Five files: the list is refused as a whole; nothing reaches the workspace.
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(s.file("f" + std::to_string(i) + ".txt", "x"));
  p.paste(five);
  ASSERT_TRUE(test::eventually([&] { return !p.clip_audit().empty(); }));
  EXPECT_EQ(p.clip_audit(), (std::vector<std::string>{
                                "clipboard-file: REJECT clipboard file list has too many entries for stage D1 (5 entries)"}));

  // Two files, one of several chunks: both go up, and one format list names them with
  // the ids their uploads carry.
  const std::string small = "hello";
  const std::string big = random_text(200'000, 7);
  const auto a = s.file("a.txt", small), b = s.file("b b.bin", big);
  p.paste({a, b});
  ASSERT_TRUE(s.mux->wait_until([&] { return !s.clip->format_lists().empty(); }, 20s));
  const std::string list = s.clip->format_lists().front();
  const auto ids = transfer_ids(list);
  ASSERT_EQ(ids.size(), 2u) << list;
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("nx-[0-9]+-[0-9]+"))) << id;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(list, R"({"kind":"format-list","clipboard_id":"clipfiles-1","sequence":1,"files":[)"
                  R"({"name":"a.txt","relative_path":"a.txt","is_dir":false,"size":5,"transfer_id":")" +
                      ids[0] +
                      R"("},{"name":"b b.bin","relative_path":"b b.bin","is_dir":false,"size":200000,"transfer_id":")" +
                      ids[1] + R"("}]})");
  const std::vector<std::pair<std::string, const std::string*>> sent{{"a.txt", &small}, {"b b.bin", &big}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto u = finished_upload(s, sent[i].first);
    ASSERT_TRUE(u.has_value()) << sent[i].first;
    EXPECT_EQ(u->transfer_id, ids[i]);
    EXPECT_EQ(u->verdict, "ok");
    EXPECT_EQ(std::string(u->bytes.begin(), u->bytes.end()), *sent[i].second);
    EXPECT_EQ(u->sha256, sim::SimFiles::sha256_hex(std::vector<std::uint8_t>(sent[i].second->begin(), sent[i].second->end())));
  }
  // The board shows them as finished uploads.
  ASSERT_TRUE(test::eventually([&] {
    auto ctx = s.links->upload.copy();
    std::lock_guard lock(ctx->board->mutex);
    for (const auto& id : ids) {
      const TransferRecord* r = find_transfer(ctx->board->board.transfers, id);
      if (r == nullptr || r->status.state != TransferState::Done) return false;
    }
    return true;
  }));
  EXPECT_EQ(p.clip_audit().back(), "clipboard-file: OFFER started=2");
}

TEST_F(ClipboardE2e, RefusedPastesUploadNothing) {
  ClipboardSession s({"clipboard_copy_out", "clipboard_paste_in", "file_upload"});
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.mux->wait_until([&] { return s.desktop->sessions() == 1; }, 20s));
  Paster p{s};

  const auto folder = s.dir / "folder";
  fs::create_directory(folder);
  const auto target = s.file("target.txt", "secret");
  const auto link = (s.dir / "link.txt").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const auto fifo = (s.dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Row {
    std::string what;
    std::string list;
    std::vector<std::string> audit;
  };
  const std::vector<Row> rows{
      {"a missing file", clipboard::make_uri_list({(s.dir / "gone.txt").string()}),
       {"clipboard-file: REJECT clipboard file entry is missing or unreadable (1 entry)"}},
      {"a folder", clipboard::make_uri_list({folder.string()}),
       {"clipboard-file: REJECT clipboard file entry is not a regular file (1 entry)"}},
      {"a symbolic link", clipboard::make_uri_list({link}),
       {"clipboard-file: REJECT clipboard file entry is a symlink (1 entry)"}},
      {"only URIs that are not local files", "http://example.com/a.txt\r\nfile://elsewhere" + target + "\r\n",
       {"clipboard-file: paste requested, no files on clipboard"}},
      // Staging takes a named pipe for a file; the upload's own check refuses it.
      {"a named pipe", clipboard::make_uri_list({fifo}),
       {"clipboard-file: skip 1 (drop ignored \u2014 not a regular file)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t before = p.clip_audit().size();
    p.paste_list(row.list);
    ASSERT_TRUE(p.settled());
    EXPECT_EQ(p.clip_audit_since(before), row.audit);
  }

  // A file beside the pipe: only the file is offered, under the next format list number
  // (the refused pastes used none).
  const auto c = s.file("c.txt", "pasted after refusals");
  const std::size_t before = p.clip_audit().size();
  p.paste({fifo, c});
  ASSERT_TRUE(s.mux->wait_until([&] { return !s.clip->format_lists().empty(); }, 20s));
  ASSERT_TRUE(p.settled());
  EXPECT_EQ(p.clip_audit_since(before),
            (std::vector<std::string>{"clipboard-file: skip 1 (drop ignored \u2014 not a regular file)",
                                      "clipboard-file: OFFER started=1"}));
  const auto lists = s.clip->format_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(lists[0].find(R"("clipboard_id":"clipfiles-1","sequence":1,"files":[{"name":"c.txt")"), std::string::npos)
      << lists[0];
  auto u = finished_upload(s, "c.txt");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->verdict, "ok");
  EXPECT_EQ(transfer_ids(lists[0]), std::vector<std::string>{u->transfer_id});
  EXPECT_EQ(s.files->uploads().size(), 1u) << "nothing but c.txt went up";
}

TEST_F(ClipboardE2e, WithoutBothAbilitiesAPasteIsUsedUpWithNoEffect) {
  for (const std::vector<std::string>& granted :
       {std::vector<std::string>{"clipboard_copy_out", "clipboard_paste_in", "file_download"},
        std::vector<std::string>{"clipboard_copy_out", "file_upload"}}) {
    SCOPED_TRACE(granted.back());
    ClipboardSession s(granted);
    ASSERT_EQ(s.start(), std::nullopt);
    ASSERT_TRUE(s.mux->wait_until([&] { return s.desktop->sessions() == 1; }, 20s));
    Paster p{s};
    p.paste({s.file("a.txt", "a"), s.file("b.txt", "b")});
    ASSERT_TRUE(p.settled());
    EXPECT_TRUE(p.clip_audit().empty());
    EXPECT_TRUE(s.clip->format_lists().empty());
    EXPECT_TRUE(s.files->uploads().empty());
    EXPECT_TRUE(s.mux->received_on(4).empty());
  }
}

}  // namespace
}  // namespace qm
