// The session's clipboard thread on the X11 clipboard of a private Xvfb, with xclip as the
// program the user copied from: a local text of any size is sent cut to the envelope's
// mebibyte and logged with its whole length, however far it passes what the clipboard
// keeps of it.

#include <gtest/gtest.h>

#include "client/core/base/base64.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"
#include "client/native/clipboard/tests/sync_rig.hpp"
#include "client/native/platform/clipboard_linux.hpp"
#include "client/native/testing/x_tools.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native {
namespace {

// A text that tells its parts apart, with a three-byte character across the envelope's
// bound.
std::string local_text(std::size_t bytes) {
  std::string s(kOutboundTextCap - 1, 'a');
  s += "\u20ac";
  while (s.size() < bytes) s += "part" + std::to_string(s.size()) + " ";
  s.resize(bytes);
  return s;
}

TEST(ClipboardSyncOnX, ALocalTextOfAnySizeIsCutForTheEnvelopeAndLoggedWhole) {
  qm::test::XDisplay x;
  ASSERT_TRUE(x.ok()) << "no Xvfb display could be started";
  setenv("DISPLAY", x.name().c_str(), 1);
  auto opened = platform::LinuxClipboard::open();
  ASSERT_TRUE(opened.ok()) << opened.error();
  platform::LinuxClipboard& clipboard = **opened;
  test::TempDir dir;
  const std::size_t kept = platform::LinuxClipboard::Limits{}.text_bytes;

  struct Case {
    const char* name;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"5 MB", 5'000'000}, Case{"past what the clipboard keeps", kept + 3'000'000}}) {
    SCOPED_TRACE(c.name);
    const std::string text = local_text(c.bytes);
    const std::uint64_t changes = clipboard.change_count();
    ASSERT_TRUE(qm::test::xclip_put(x.name(), dir.write(std::to_string(c.bytes), text), "UTF8_STRING"));
    // xclip takes the clipboard a moment after it started: until then it holds the
    // previous case's text.
    ASSERT_TRUE(qm::test::eventually([&] { return clipboard.change_count() != changes; }));
    test::Rig rig(true, true, {}, &clipboard);
    log::set_filter(*log::Filter::parse("debug"));
    log::capture_to_memory(true);
    std::vector<std::string> sent;
    const bool got = qm::test::eventually([&] {
      EXPECT_TRUE(rig.sync->cycle());
      rig.now += kClipboardPollPeriod;
      sent = rig.sent();
      return !sent.empty();
    });
    const std::vector<std::string> lines = log::captured_lines();
    log::capture_to_memory(false);
    log::set_filter(log::Filter::builtin());
    ASSERT_TRUE(got) << "nothing was sent";

    ASSERT_EQ(sent.size(), 1u);
    auto env = clipboard::read_clipboard_envelope(sent[0]);
    ASSERT_TRUE(env.ok()) << env.error();
    auto bytes = base64::decode(env->bytes);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text.substr(0, kOutboundTextCap - 1));
    // The desktop's copy: the whole text, or as much of it as the clipboard keeps.
    const std::vector<std::string> cut = rig.cut_texts();
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), std::min(c.bytes, kept));
    EXPECT_TRUE(cut[0] == std::string_view(text).substr(0, cut[0].size()));
    const std::string logged = " DEBUG quillmarsh: clipboard: truncating outbound text len=" + std::to_string(c.bytes) +
                               " cap=" + std::to_string(kOutboundTextCap);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(logged); }), 1)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace qm::native
