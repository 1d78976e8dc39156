// The window's clipboard answers the GUI thread at once, whatever the clipboard's owner
// does, and keeps in step with the clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/native/frame/window_clipboard.hpp"
#include "client/native/platform/fake_clipboard.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::native {
namespace {

using namespace std::chrono_literals;

using qm::testing::eventually;

// A clipboard whose owner takes its time with every request, as a hung program does.
class SlowClipboard final : public platform::Clipboard {
 public:
  platform::FakeClipboard inner;
  std::atomic<bool> slow{false};
  Result<platform::ClipboardText, platform::ReadFailure> read_text() override {
    if (slow) std::this_thread::sleep_for(1s);
    return inner.read_text();
  }
  Result<platform::ClipboardImage, platform::ReadFailure> read_image() override { return inner.read_image(); }
  Result<std::vector<std::string>, platform::ReadFailure> read_file_list() override { return inner.read_file_list(); }
  Result<void, std::string> write_text(platform::SharedText utf8) override {
    if (slow) std::this_thread::sleep_for(1s);
    return inner.write_text(std::move(utf8));
  }
  Result<void, std::string> write_image(const platform::ClipboardImage& image) override {
    return inner.write_image(image);
  }
  std::uint64_t change_count() override { return inner.change_count(); }
};

TEST(WindowClipboard, FollowsTheClipboardAndNeverWaitsForIt) {
  SlowClipboard clip;
  MirroredClipboard mirror(&clip, 10ms);
  ASSERT_TRUE(eventually([&] { return mirror.refreshes() > 0; }));
  EXPECT_FALSE(mirror.get_text().ok()) << "nothing on the clipboard";

  clip.inner.put_text("from another program");
  ASSERT_TRUE(eventually([&] { return mirror.get_text().ok() && *mirror.get_text() == "from another program"; }));

  // The owner stalls: reads and writes still return at once, and the GUI's own copy is
  // what the next paste gives, before it has reached the clipboard.
  clip.slow = true;
  clip.inner.put_text("slow owner's text");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mirror.set_text("copied in the window"), std::nullopt);
  auto got = mirror.get_text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "copied in the window");
  clip.slow = false;
  ASSERT_TRUE(eventually([&] {
    auto t = clip.inner.read_text();
    return t.ok() && *t->text == "copied in the window";
  }));
  ASSERT_TRUE(eventually([&] { return mirror.get_text().ok() && *mirror.get_text() == "copied in the window"; }));

  // A picture or files replace the text: no text to paste.
  clip.inner.put_files({"/tmp/a.txt"});
  ASSERT_TRUE(eventually([&] { return !mirror.get_text().ok(); }));
}

// Where the clipboard reports its changes the thread sleeps until one comes (here no
// poll would come within the test's time), and still follows every change and write.
TEST(WindowClipboard, WaitsForReportedChangesInsteadOfPolling) {
  platform::FakeClipboard clip;
  MirroredClipboard mirror(&clip, 1h);
  ASSERT_TRUE(eventually([&] { return mirror.refreshes() > 0; }));
  const std::uint64_t settled = mirror.refreshes();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mirror.refreshes(), settled) << "it looked again without a change";

  clip.put_text("reported");
  ASSERT_TRUE(eventually([&] { return mirror.get_text().ok() && *mirror.get_text() == "reported"; }));
  mirror.set_text("from the window");
  ASSERT_TRUE(eventually([&] {
    auto t = clip.read_text();
    return t.ok() && *t->text == "from the window";
  }));
  clip.put_files({"/tmp/a.txt"});
  ASSERT_TRUE(eventually([&] { return !mirror.get_text().ok(); }));
}

}  // namespace
}  // namespace qm::native
