// The X11 clipboard layer on a private Xvfb, with xclip as the other program that owns
// or asks for the CLIPBOARD selection.

#include "client/native/platform/clipboard_linux.hpp"

#include <gtest/gtest.h>

#include "client/core/base/utf8.hpp"
#include "client/core/clipboard/file_stage.hpp"
#include "client/core/clipboard/png_codec.hpp"
#include "client/native/testing/x_tools.hpp"
#include "client/native/testing/temp_dir.hpp"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class LinuxClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no Xvfb display could be started";
    setenv("DISPLAY", x_.name().c_str(), 1);
    auto c = LinuxClipboard::open();
    ASSERT_TRUE(c.ok()) << c.error();
    clip_ = std::move(*c);
  }
  void TearDown() override { clip_.reset(); }
  std::string file(const std::string& name, const std::string& data) { return dir_.write(name, data); }

  test::XDisplay x_;
  std::unique_ptr<LinuxClipboard> clip_;
  native::test::TempDir dir_;
};

clipboard::RgbaImage sample(std::uint32_t w, std::uint32_t h) {
  clipboard::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return img;
}

TEST_F(LinuxClipboardTest, TextFromAnotherProgramAndBack) {
  EXPECT_FALSE(clip_->read_text().ok());  // nobody owns the clipboard yet

  const std::uint64_t before = clip_->change_count();
  ASSERT_TRUE(test::xclip_put(x_.name(), file("t", "from xclip ü €"), "UTF8_STRING"));
  ASSERT_TRUE(test::eventually([&] { return clip_->change_count() != before; })) << "no owner change seen";
  auto text = clip_->read_text();
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text->text, "from xclip ü €");
  EXPECT_EQ(text->size, text->text->size());

  // Nothing changes while nobody takes the selection.
  const std::uint64_t settled = clip_->change_count();
  EXPECT_TRUE(clip_->read_text().ok());
  EXPECT_EQ(clip_->change_count(), settled);

  const SharedText ours = share_text("ours: é €");
  ASSERT_TRUE(clip_->write_text(ours).ok());
  EXPECT_EQ(test::xclip_get(x_.name()), "ours: é €");
  EXPECT_EQ(test::xclip_get(x_.name(), "STRING"), "ours: \xE9 ?");
  auto targets = test::xclip_get(x_.name(), "TARGETS");
  ASSERT_TRUE(targets.has_value());
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
  EXPECT_EQ(targets->find("image/png"), std::string::npos) << *targets;
  EXPECT_FALSE(test::xclip_get(x_.name(), "image/png").has_value());
  // Our own content reads back without a round trip, and without a copy.
  EXPECT_EQ(clip_->read_text().value().text, ours);

  // A program that takes the selection ends our ownership.
  ASSERT_TRUE(test::xclip_put(x_.name(), file("t2", "again xclip"), "UTF8_STRING"));
  ASSERT_TRUE(test::eventually([&] {
    auto t = clip_->read_text();
    return t.ok() && *t->text == "again xclip";
  }));
}

TEST_F(LinuxClipboardTest, ImagesAsPngBothWays) {
  const auto img = sample(33, 17);
  auto png = clipboard::encode_png_rgba(img.width, img.height, img.rgba);
  ASSERT_TRUE(png.ok());
  ASSERT_TRUE(test::xclip_put(x_.name(), file("p.png", std::string(png->begin(), png->end())), "image/png"));
  std::optional<ClipboardImage> got;
  ASSERT_TRUE(test::eventually([&] {
    auto r = clip_->read_image();
    if (r.ok()) got = std::move(*r);
    return r.ok();
  }));
  EXPECT_EQ(got->width, 33u);
  EXPECT_EQ(got->height, 17u);
  EXPECT_EQ(got->rgba, img.rgba);
  auto files = clip_->read_file_list();  // xclip answers every target with its one content
  EXPECT_TRUE(!files.ok() || files->empty());

  const auto mine = sample(5, 9);
  ASSERT_TRUE(clip_->write_image(ClipboardImage{5, 9, mine.rgba}).ok());
  auto out = test::xclip_get(x_.name(), "image/png");
  ASSERT_TRUE(out.has_value());
  auto decoded = clipboard::decode_png_rgba(std::vector<std::uint8_t>(out->begin(), out->end()));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, mine);
  EXPECT_FALSE(clip_->read_text().ok());
}

TEST_F(LinuxClipboardTest, FileListsFromAnotherProgram) {
  const std::string list = clipboard::make_uri_list({"/tmp/a b.txt", "/tmp/c.txt"});
  ASSERT_TRUE(test::xclip_put(x_.name(), file("u", "# a comment\r\n" + list), "text/uri-list"));
  std::vector<std::string> got;
  ASSERT_TRUE(test::eventually([&] {
    auto r = clip_->read_file_list();
    if (r.ok()) got = *r;
    return r.ok();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c.txt"}));
  ASSERT_TRUE(clip_->write_file_list({"/x/y z"}).ok());
  EXPECT_EQ(test::xclip_get(x_.name(), "text/uri-list"), "file:///x/y%20z\r\n");
}

TEST_F(LinuxClipboardTest, LargeTextsGoThroughIncrAndLongerOnesAreKeptInPart) {
  // 20 MB from us: xclip must take it in INCR pieces.
  std::string big(20'000'000, 'q');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(clip_->write_text(share_text(big)).ok());
  auto out = test::xclip_get(x_.name());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), big.size());
  EXPECT_TRUE(*out == big);

  // 8 MB from xclip (INCR towards us) is read whole.
  std::string eight(8'000'000, 'w');
  eight[123457] = 'X';
  ASSERT_TRUE(test::xclip_put(x_.name(), file("8m", eight), "UTF8_STRING"));
  std::optional<ClipboardText> got;
  ASSERT_TRUE(test::eventually([&] {
    auto r = clip_->read_text();
    if (r.ok() && r->size == eight.size()) got = std::move(*r);
    return got.has_value();
  }));
  EXPECT_TRUE(*got->text == eight);
  EXPECT_FALSE(got->cut());

  // Past what a read keeps (16 MiB of text): read to its end, its first 16 MiB kept, its
  // length told. The owner is done then, and a later text is read as usual.
  ASSERT_TRUE(test::xclip_put(x_.name(), file("20m", big), "UTF8_STRING"));
  got.reset();
  ASSERT_TRUE(test::eventually([&] {
    auto r = clip_->read_text();
    if (r.ok() && r->size == big.size()) got = std::move(*r);
    return got.has_value();
  }));
  ASSERT_TRUE(got->cut());
  EXPECT_EQ(got->text->size(), LinuxClipboard::Limits{}.text_bytes);
  EXPECT_TRUE(*got->text == std::string_view(big).substr(0, got->text->size()));
  ASSERT_TRUE(test::xclip_put(x_.name(), file("small", "small again"), "UTF8_STRING"));
  ASSERT_TRUE(test::eventually([&] {
    auto r = clip_->read_text();
    return r.ok() && *r->text == "small again";
  }));
}

// Where a read keeps less than the text, it ends on a whole character: of UTF-8 as it came,
// and of Latin-1 (STRING) once it is UTF-8, whose whole length counts two bytes for each
// character from U+0080 on.
TEST_F(LinuxClipboardTest, AKeptPartEndsOnAWholeCharacter) {
  auto small = LinuxClipboard::open(LinuxClipboard::Limits{.text_bytes = 1000});
  ASSERT_TRUE(small.ok()) << small.error();
  std::string utf8(999, 'u');
  utf8 += "\u20ac and more";  // the euro sign's three bytes straddle the bound
  ASSERT_TRUE(test::xclip_put(x_.name(), file("utf8", utf8), "UTF8_STRING"));
  std::optional<ClipboardText> got;
  ASSERT_TRUE(test::eventually([&] {
    auto r = (*small)->read_text();
    if (r.ok() && r->size == utf8.size()) got = std::move(*r);
    return got.has_value();
  }));
  EXPECT_EQ(*got->text, std::string(999, 'u'));

  std::string latin1(3000, 'l');
  for (std::size_t i = 1; i < latin1.size(); i += 3) latin1[i] = '\xe9';  // é, two bytes in UTF-8
  ASSERT_TRUE(test::xclip_put(x_.name(), file("latin1", latin1), "STRING"));
  got.reset();
  ASSERT_TRUE(test::eventually([&] {
    auto r = (*small)->read_text();
    if (r.ok() && r->size == 4000) got = std::move(*r);
    return got.has_value();
  }));
  EXPECT_TRUE(is_valid_utf8(*got->text));
  EXPECT_LE(got->text->size(), 1000u);
  EXPECT_GE(got->text->size(), 999u);
  EXPECT_TRUE(got->text->starts_with("l\u00e9l"));
}

// An image or file list over its bound is refused as soon as its size shows, and an owner
// left waiting to send the rest is not asked again until the clipboard changes.
TEST_F(LinuxClipboardTest, AnImageOverItsBoundIsRefused) {
  auto small = LinuxClipboard::open(LinuxClipboard::Limits{.png_bytes = 1u << 20});
  ASSERT_TRUE(small.ok()) << small.error();
  // Large enough that xclip sends it in INCR pieces.
  ASSERT_TRUE(test::xclip_put(x_.name(), file("4m.png", std::string(4u << 20, 'p')), "image/png"));
  ASSERT_TRUE(test::eventually([&] {
    auto r = (*small)->read_image();
    return !r.ok() && r.error().text.find("over the limit") != std::string::npos;
  }));
  for (int i = 0; i < 2; ++i) {
    auto image = (*small)->read_image();
    ASSERT_FALSE(image.ok());
    EXPECT_TRUE(image.error().answered) << image.error().text;
    auto text = (*small)->read_text();
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().answered) << text.error().text;
  }
  ASSERT_TRUE(test::xclip_put(x_.name(), file("small", "small again"), "UTF8_STRING"));
  ASSERT_TRUE(test::eventually([&] {
    auto r = (*small)->read_text();
    return r.ok() && *r->text == "small again";
  }));
}

// A read fails either with the clipboard's answer, which stays until the clipboard
// changes, or without one, which a later read may still get: an owner that never
// answers is the second kind.
TEST_F(LinuxClipboardTest, FailedReadsTellWhetherTheClipboardAnswered) {
  auto none = clip_->read_text();  // nobody owns the clipboard
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().answered);

  Display* mute = XOpenDisplay(x_.name().c_str());
  ASSERT_NE(mute, nullptr);
  const Window owner = XCreateSimpleWindow(mute, DefaultRootWindow(mute), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(mute, XInternAtom(mute, "CLIPBOARD", False), owner, CurrentTime);
  XSync(mute, False);  // it owns the selection and never reads its requests
  auto slow = clip_->read_image();
  ASSERT_FALSE(slow.ok());
  EXPECT_FALSE(slow.error().answered) << slow.error().text;
  XCloseDisplay(mute);
}

}  // namespace
}  // namespace qm::platform
