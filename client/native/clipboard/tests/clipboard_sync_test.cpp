#include "client/native/clipboard/clipboard_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/core/base/log.hpp"
#include "client/core/base/base64.hpp"
#include "client/core/clipboard/clipboard_msg.hpp"
#include "client/core/clipboard/envelope.hpp"
#include "client/core/clipboard/png_codec.hpp"
#include "client/native/clipboard/file_offer.hpp"
#include "client/native/platform/fake_clipboard.hpp"
#include "client/native/clipboard/tests/sync_rig.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

using clipboard::EnvelopeKind;
using test::bytes_of;
using test::Clock;
using test::Rig;
using test::sample_image;
using test::text_envelope;
using test::text_of;

TEST(ClipboardSync, TextBothWaysWithoutEchoes) {
  Rig rig;
  rig.run_for(0);  // the first cycle polls the empty clipboard: nothing to send
  EXPECT_TRUE(rig.sent().empty());

  // The session's X is written locally and not sent back by later polls.
  ASSERT_TRUE(rig.inbound_tx.try_send(bytes_of(text_envelope("X"))).ok());
  rig.run_for(1500);
  EXPECT_EQ(rig.clip.text(), "X");
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(rig.cut_texts().empty());

  // The user copies Y: one envelope and one cut text, once.
  rig.clip.put_text("Y é");
  rig.run_for(1500);
  EXPECT_EQ(rig.sent(), std::vector<std::string>{text_envelope("Y é")});
  EXPECT_EQ(rig.cut_texts(), std::vector<std::string>{"Y é"});

  // X again from the session is the last applied text: skipped, Y stays.
  ASSERT_TRUE(rig.inbound_tx.try_send(bytes_of(text_envelope("X"))).ok());
  ASSERT_TRUE(rig.server_cut_tx.try_send("X").ok());
  rig.run_for(300);
  EXPECT_EQ(rig.clip.text(), "Y é");

  // A server cut text that differs is applied.
  ASSERT_TRUE(rig.server_cut_tx.try_send("from rfb").ok());
  rig.run_for(0);
  EXPECT_EQ(rig.clip.text(), "from rfb");
  rig.run_for(1500);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(ClipboardSync, LongTextIsCutForTheEnvelopeOnly) {
  Rig rig;
  // A three-byte character straddles the 1 MiB mark.
  std::string text(kOutboundTextCap - 1, 'a');
  text += "\xE2\x82\xAC";  // euro sign, bytes 1048575..1048577
  text += "tail";
  rig.clip.put_text(text);
  log::capture_to_memory(true);
  log::set_filter(*log::Filter::parse("debug"));
  rig.run_for(0);
  log::capture_to_memory(false);
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto env = clipboard::read_clipboard_envelope(sent[0]);
  ASSERT_TRUE(env.ok());
  auto decoded = base64::decode(env->bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), kOutboundTextCap - 1);
  EXPECT_EQ(rig.cut_texts(), std::vector<std::string>{text});

  // Exactly the cap goes whole.
  Rig exact;
  exact.clip.put_text(std::string(kOutboundTextCap, 'b'));
  exact.run_for(0);
  auto whole = exact.sent();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], text_envelope(std::string(kOutboundTextCap, 'b')));
}

TEST(ClipboardSync, ImagesBothWays) {
  Rig rig;
  const auto local = sample_image(20, 10, 1);
  rig.clip.put_image(local);
  rig.run_for(3000);
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);  // sent once, not again while it stays
  auto env = clipboard::read_clipboard_envelope(sent[0]);
  ASSERT_TRUE(env.ok());
  ASSERT_EQ(env->kind, EnvelopeKind::Png);
  auto png = base64::decode(env->bytes);
  ASSERT_TRUE(png.ok());
  auto pixels = clipboard::decode_png_rgba(*png);
  ASSERT_TRUE(pixels.ok());
  EXPECT_EQ(pixels->rgba, local.rgba);

  // The session's image is written locally (and, as a new image, offered back once).
  const auto remote = sample_image(3, 4, 9);
  auto remote_png = clipboard::encode_png_rgba(3, 4, remote.rgba);
  ASSERT_TRUE(remote_png.ok());
  ASSERT_TRUE(rig.inbound_tx
                  .try_send(bytes_of(clipboard::serialize_clipboard_envelope(clipboard::png_envelope(*remote_png)))
                  )
                  .ok());
  rig.run_for(1500);
  ASSERT_TRUE(rig.clip.image().has_value());
  EXPECT_EQ(rig.clip.image()->rgba, remote.rgba);
  EXPECT_EQ(rig.sent().size(), 1u);
}

// A copy whose read the clipboard's owner did not answer in time is read again at the
// next poll and sent once; reads that got their answer are not repeated while the
// clipboard stays the same.
TEST(ClipboardSync, AnUnansweredReadIsTriedAgainAtTheNextPoll) {
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "text");
    Rig rig;
    rig.run_for(0);
    if (image) {
      rig.clip.put_image(sample_image(4, 4, 3));
    } else {
      rig.clip.put_text("copied");
    }
    rig.clip.fail_reads = true;
    const int before = rig.clip.text_reads + rig.clip.image_reads;
    rig.run_for(750);  // one poll, unanswered
    EXPECT_GT(rig.clip.text_reads + rig.clip.image_reads, before);
    EXPECT_TRUE(rig.sent().empty());

    rig.clip.fail_reads = false;
    rig.run_for(750);  // the next poll
    EXPECT_EQ(rig.sent().size(), 1u);
    EXPECT_EQ(rig.cut_texts().size(), image ? 0u : 1u);
    const int reads = rig.clip.text_reads + rig.clip.image_reads;
    rig.run_for(3000);
    EXPECT_EQ(rig.clip.text_reads + rig.clip.image_reads, reads) << "an unchanged clipboard was read again";
    EXPECT_TRUE(rig.sent().empty());
  }
}

TEST(ClipboardSync, HostileInboundPayloadsChangeNothing) {
  Rig rig;
  rig.clip.put_text("kept");
  rig.run_for(0);
  (void)rig.sent();
  (void)rig.cut_texts();
  const std::uint8_t sig[] = {137, 80, 78, 71};
  auto bomb = clipboard::encode_png_rgba(1, 1, std::vector<std::uint8_t>(4));
  ASSERT_TRUE(bomb.ok());
  (*bomb)[16] = 0x7F;  // the header now claims a width of about 2 billion
  const std::vector<std::string> payloads = {
      R"({"kind":"text","bytes":"c2VjcmV0"} trailing)",
      R"({"kind":"secret-kind","bytes":"c2VjcmV0"})",
      R"({"kind":"text","bytes":"c2VjcmV0"})" "\xff",
      R"({"kind":"text","bytes":"c2VjcmV0","bytes":"c2VjcmV0"})",
      R"({"kind":"text","bytes":"c2VjcmV"})",        // not Base64
      R"({"kind":"text","bytes":"/w=="})",           // not UTF-8
      R"({"kind":"png","bytes":"c2VjcmV0"})",        // not a PNG
      clipboard::serialize_clipboard_envelope(clipboard::png_envelope(sig)),
      clipboard::serialize_clipboard_envelope(clipboard::png_envelope(*bomb)),
      R"({"kind":"format-list","clipboard_id":"c","sequence":1,"files":[]})",
      "",
      std::string(100000, '['),
  };
  log::capture_to_memory(true);
  log::set_filter(*log::Filter::parse("debug"));
  for (const auto& p : payloads) ASSERT_TRUE(rig.inbound_tx.try_send(bytes_of(p)).ok());
  rig.run_for(1500);
  const auto lines = log::captured_lines();
  log::capture_to_memory(false);
  EXPECT_EQ(rig.clip.text(), "kept");
  EXPECT_EQ(rig.clip.text_writes.load() + rig.clip.image_writes.load(), 0);
  EXPECT_TRUE(rig.sent().empty());
  int bad = 0, png_failed = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    if (l.find("clipboard: bad envelope") != std::string::npos) ++bad;
    if (l.find("clipboard: png decode failed") != std::string::npos) ++png_failed;
  }
  EXPECT_EQ(bad, 7);
  EXPECT_EQ(png_failed, 3);
}

TEST(ClipboardSync, AbilitiesAndTheMasterSwitch) {
  {
    // Switched off: inbound data is thrown away, nothing is polled, a paste is still served.
    Rig rig;
    rig.active->store(false);
    rig.clip.put_text("local");
    ASSERT_TRUE(rig.inbound_tx.try_send(bytes_of(text_envelope("remote"))).ok());
    ASSERT_TRUE(rig.server_cut_tx.try_send("cut").ok());
    rig.paste->store(true);
    rig.run_for(1500);
    EXPECT_EQ(rig.clip.text(), "local");
    EXPECT_EQ(rig.clip.text_reads.load(), 0);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_FALSE(rig.paste->load());
    EXPECT_EQ(rig.audit(), std::vector<std::string>{"clipboard-file: paste requested, no files on clipboard"});
    // Switched back on: the data thrown away stays lost; the local text goes out.
    rig.active->store(true);
    rig.run_for(0);
    EXPECT_EQ(rig.clip.text(), "local");
    EXPECT_EQ(rig.sent(), std::vector<std::string>{text_envelope("local")});
  }
  {
    // Copy-out only: nothing polled or sent; a paste request is used up with no effect.
    Rig rig(/*copy_out=*/true, /*paste_in=*/false);
    rig.clip.put_text("local");
    rig.paste->store(true);
    rig.run_for(1500);
    EXPECT_EQ(rig.clip.text_reads.load(), 0);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_FALSE(rig.paste->load());
    EXPECT_TRUE(rig.audit().empty());
  }
  {
    // Paste-in only: the session's texts are thrown away, the local one goes out.
    Rig rig(/*copy_out=*/false, /*paste_in=*/true);
    ASSERT_TRUE(rig.inbound_tx.try_send(bytes_of(text_envelope("remote"))).ok());
    rig.clip.put_text("local");
    rig.run_for(0);
    EXPECT_EQ(rig.clip.text(), "local");
    EXPECT_EQ(rig.sent(), std::vector<std::string>{text_envelope("local")});
  }
}

TEST(ClipboardSync, EndsWhenTheInboundQueueCloses) {
  Rig rig;
  ASSERT_TRUE(rig.inbound_tx.try_send(bytes_of(text_envelope("last"))).ok());
  rig.inbound_tx = {};
  EXPECT_FALSE(rig.sync->cycle());
  // A closed server cut-text queue does not end it.
  Rig other;
  other.server_cut_tx = {};
  EXPECT_TRUE(other.sync->cycle());
}

struct TempFiles {
  test::TempDir folder;
  std::filesystem::path dir{folder.path()};
  std::string file(const std::string& name, std::size_t size) { return folder.write(name, std::string(size, 'z')); }
};

TEST(ClipboardFileOffer, AnnouncesStartedUploadsWithTheirIds) {
  TempFiles tmp;
  std::vector<std::string> started;
  ClipboardUploadHooks hooks;
  hooks.start_upload = [&](const UploadContext&, const std::string& path) -> Result<std::string, std::string> {
    if (path.ends_with("refused.txt")) return Err{std::string("upload disabled by session policy")};
    started.push_back(path);
    return "nx-" + std::to_string(started.size());
  };
  std::size_t live = 0;
  hooks.live_transfers = [&](const UploadContext&) { return live; };
  Rig rig(true, true, hooks);

  const auto a = tmp.file("a.txt", 5), b = tmp.file("b c.txt", 7);
  rig.clip.put_files({a, b});
  rig.paste->store(true);
  rig.run_for(0);
  EXPECT_EQ(started, (std::vector<std::string>{a, b}));
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            R"({"kind":"format-list","clipboard_id":"clipfiles-1","sequence":1,"files":[)"
            R"({"name":"a.txt","relative_path":"a.txt","is_dir":false,"size":5,"transfer_id":"nx-1"},)"
            R"({"name":"b c.txt","relative_path":"b c.txt","is_dir":false,"size":7,"transfer_id":"nx-2"}]})");
  EXPECT_EQ(rig.audit().back(), "clipboard-file: OFFER started=2");

  // Five files: refused as a whole, nothing started or sent.
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(tmp.file("f" + std::to_string(i), 1));
  rig.clip.put_files(five);
  rig.paste->store(true);
  rig.run_for(0);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.audit().back(), "clipboard-file: REJECT clipboard file list has too many entries for stage D1 (5 entries)");

  // The budget: 3 live and 2 offered.
  live = 3;
  rig.clip.put_files({a, b});
  rig.paste->store(true);
  rig.run_for(0);
  EXPECT_EQ(rig.audit().back(), "clipboard-file: BUSY live=3 want=2 cap=4");
  live = 0;

  // Every upload refused: no list, and the number is not used up.
  const auto refused = tmp.file("refused.txt", 1);
  rig.clip.put_files({refused});
  rig.paste->store(true);
  rig.run_for(0);
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.audit().back(), "clipboard-file: skip 1 (upload disabled by session policy)");
  rig.clip.put_files({a});
  rig.paste->store(true);
  rig.run_for(0);
  sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("clipboard_id":"clipfiles-2","sequence":2)"), std::string::npos) << sent[0];

  // A folder and a symbolic link are refused by staging.
  std::filesystem::create_symlink(a, tmp.dir / "link");
  rig.clip.put_files({(tmp.dir / "link").string()});
  rig.paste->store(true);
  rig.run_for(0);
  EXPECT_EQ(rig.audit().back(), "clipboard-file: REJECT clipboard file entry is a symlink (1 entry)");
  rig.clip.put_files({tmp.dir.string()});
  rig.paste->store(true);
  rig.run_for(0);
  EXPECT_EQ(rig.audit().back(), "clipboard-file: REJECT clipboard file entry is not a regular file (1 entry)");
}

TEST(ClipboardFileOffer, WithoutUploadHooksEveryFileIsSkipped) {
  TempFiles tmp;
  Rig rig;
  rig.clip.put_files({tmp.file("a.txt", 1)});
  rig.paste->store(true);
  rig.run_for(0);
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.audit().back(), "clipboard-file: skip 1 (file upload is not available)");
}

// The offered name is the path's last part, each byte that begins no character shown
// as one U+FFFD (a cut-short character gives two).
TEST(ClipboardFileOffer, NameIsTheLastPartWithBrokenBytesReplaced) {
  EXPECT_EQ(clipboard_file_candidate("/nowhere/dir/r\xC3\xA9sum\xE2\x82.txt/").name, "r\xC3\xA9sum\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(clipboard_file_candidate("/nowhere/\xC0\xAF").name, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(clipboard_file_candidate("/nowhere/x").readable);
}

}  // namespace
}  // namespace qm::native
