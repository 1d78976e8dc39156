#include "client/core/support/capture_frame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/core/support/tests/image_test_util.hpp"

namespace qm::support {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string error_of(std::string_view codec, std::uint32_t w, std::uint32_t h, const Bytes& b) {
  auto r = decode_capture_frame(codec, w, h, b);
  return r.ok() ? std::string("<ok>") : r.error();
}

TEST(CaptureFrame, RefusalsCarryTheirExactTexts) {
  struct Case {
    const char* codec;
    std::uint32_t w, h;
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"rgba", 0, 1, {}, "empty frame dimensions"},
      {"png", 1, 0, {}, "empty frame dimensions"},
      {"RAW-RGBA", 2, 1, Bytes(7), "raw-rgba payload length mismatch: expected 8, got 7"},
      {"rgba", 2, 1, {}, "raw-rgba payload length mismatch: expected 8, got 0"},
      {"Bgra", 2, 1, Bytes(9), "raw-bgra payload length mismatch: expected 8, got 9"},
      {"H264", 2, 1, Bytes(8), "unsupported frame codec: h264"},
      {"png", 2, 1, Bytes{1, 2, 3}, "png decode: unrecognised image format"},
      {"jpeg", 2, 1, {}, "jpeg decode: unrecognised image format"},
      // 2^31 x 2^31 x 4 = 2^64: refused before the codec is looked at.
      {"rgba", 2147483648u, 2147483648u, Bytes(4), "frame dimensions overflow"},
      {"png", 2147483648u, 2147483648u, Bytes(4), "frame dimensions overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.codec, c.w, c.h, c.bytes), c.text) << c.codec;
  }
}

TEST(CaptureFrame, RawFramesAreCopiedOrSwizzled) {
  auto rgba = decode_capture_frame("RAW-RGBA", 2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(rgba.ok());
  EXPECT_EQ(rgba->rgba, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(rgba->width, 2u);
  EXPECT_EQ(rgba->height, 1u);
  auto bgra = decode_capture_frame("bgra", 2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(bgra.ok());
  EXPECT_EQ(bgra->rgba, (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));
}

// Decoding into the pixels of an earlier frame gives the same pixels as a fresh decode,
// in that very buffer when its size fits, and a right-sized one when it does not: the
// relay's frames, each smaller than the view, so kept at their own size.
TEST(CaptureFrame, StorageOfAnEarlierFrameIsReusedWhenItsSizeFits) {
  const auto src = testing::gradient(64, 32);
  const Bytes png = testing::encode_png(src, 64, 32), jpg = testing::encode_jpeg(src, 64, 32, 95);
  const Bytes raw = src;
  constexpr PixelSize kView{1280, 720};
  for (const auto& [codec, data] : {std::pair{"png", &png}, std::pair{"jpeg", &jpg}, std::pair{"rgba", &raw}}) {
    const auto fresh = decode_capture_frame(codec, 64, 32, *data);
    ASSERT_TRUE(fresh.ok()) << codec;
    Bytes old(64 * 32 * 4, 0xEE);  // stale pixels everywhere
    const std::uint8_t* where = old.data();
    auto reused = decode_capture_frame_fitted(std::move(old), codec, 64, 32, *data, kView);
    ASSERT_TRUE(reused.ok()) << codec;
    EXPECT_EQ(reused->rgba.data(), where) << codec;
    EXPECT_EQ(reused->rgba, fresh->rgba) << codec;
    for (std::size_t wrong : {std::size_t{16}, std::size_t{64 * 32 * 8}}) {
      auto other = decode_capture_frame_fitted(Bytes(wrong, 0xEE), codec, 64, 32, *data, kView);
      ASSERT_TRUE(other.ok()) << codec;
      EXPECT_EQ(other->rgba, fresh->rgba) << codec << " from " << wrong;
    }
  }
}

TEST(CaptureFrame, PngAndJpegDecodeWhateverCodecNamesThem) {
  const auto src = testing::gradient(64, 32);
  const auto png = testing::encode_png(src, 64, 32);
  const auto jpg = testing::encode_jpeg(src, 64, 32, 95);
  for (const char* codec : {"png", "JPG", "jpeg"}) {
    for (const Bytes* data : {&png, &jpg}) {
      auto f = decode_capture_frame(codec, 64, 32, *data);
      ASSERT_TRUE(f.ok()) << codec << ": " << f.error();
      ASSERT_EQ(f->width, 64u);
      ASSERT_EQ(f->height, 32u);
      ASSERT_EQ(f->rgba.size(), src.size());
      int worst = 0;
      for (std::size_t i = 0; i < src.size(); ++i) worst = std::max(worst, std::abs(int(src[i]) - int(f->rgba[i])));
      EXPECT_LE(worst, data == &png ? 0 : 12) << codec;
    }
  }
}

TEST(CaptureFrame, CompressedImageKeepsItsOwnSize) {
  static SizeMismatch seen{};
  const auto jpg = testing::encode_jpeg(testing::gradient(40, 20), 40, 20);
  auto f = decode_capture_frame("jpeg", 1920, 1080, jpg, kMaxImageSide, [](const SizeMismatch& m) { seen = m; });
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->width, 40u);
  EXPECT_EQ(f->height, 20u);
  EXPECT_EQ(f->rgba.size(), 40u * 20u * 4u);
  EXPECT_EQ(seen.expected_width, 1920u);
  EXPECT_EQ(seen.actual_height, 20u);
}

TEST(CaptureFrame, OversizedAndDamagedImagesAreRefusedBeforeAllocation) {
  const auto png = testing::encode_png(testing::gradient(64, 32), 64, 32);
  const auto jpg = testing::encode_jpeg(testing::gradient(64, 32), 64, 32);
  // A side over the limit (lowered here so the test images stay small).
  auto small_png = decode_capture_frame("png", 64, 32, png, 32);
  ASSERT_FALSE(small_png.ok());
  EXPECT_EQ(small_png.error().rfind("png decode: ", 0), 0u);
  auto small_jpg = decode_capture_frame("jpeg", 64, 32, jpg, 32);
  ASSERT_FALSE(small_jpg.ok());
  EXPECT_EQ(small_jpg.error(), "jpeg decode: image too large: 64x32");
  // Truncated images fail with the decoder's text and never crash.
  for (const Bytes* data : {&png, &jpg}) {
    for (std::size_t cut : {std::size_t{10}, data->size() / 2}) {
      Bytes part(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(cut));
      auto r = decode_capture_frame("png", 64, 32, part);
      EXPECT_FALSE(r.ok()) << cut;
    }
  }
}

// The decoder a thread keeps between frames gives the same pixels after any failure: a
// header cut short, an image cut short, and a scan of garbage.
TEST(CaptureFrame, JpegDecodesAloneAfterADamagedOne) {
  const auto src = testing::gradient(64, 32);
  const auto jpg = testing::encode_jpeg(src, 64, 32, 90);
  auto first = decode_capture_frame("jpeg", 64, 32, jpg);
  ASSERT_TRUE(first.ok()) << first.error();
  Bytes garbage = jpg;
  for (std::size_t i = garbage.size() / 2; i + 2 < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37);
  const Bytes damaged[] = {Bytes(jpg.begin(), jpg.begin() + 20), Bytes(jpg.begin(), jpg.begin() + jpg.size() / 2), garbage};
  for (const Bytes& bad : damaged) {
    EXPECT_FALSE(decode_capture_frame("jpeg", 64, 32, bad).ok()) << bad.size();
    auto again = decode_capture_frame("jpeg", 64, 32, jpg);
    ASSERT_TRUE(again.ok()) << bad.size() << ": " << again.error();
    EXPECT_EQ(again->rgba, first->rgba) << bad.size();
  }
}

// Fitted to a smaller view, every codec keeps the box filter's picture of the image at
// the view's size, and says the image's own size; a view it fits in keeps it whole.
TEST(CaptureFrameFitted, EachCodecIsKeptAtTheViewsSize) {
  const PixelSize image{97, 61}, view{24, 24}, kept{24, 15};
  const auto src = testing::gradient(image.width, image.height);
  Bytes bgra = src;
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  Bytes want(kept.bytes());
  box_scale(src.data(), std::size_t{image.width} * 4, image, ChannelOrder::Rgba, want.data(), kept);
  struct Case {
    const char* codec;
    Bytes bytes;
    int tolerance;
  };
  const Case cases[] = {
      {"rgba", src, 0},
      {"bgra", bgra, 0},
      {"png", testing::encode_png(src, image.width, image.height), 0},
      {"png", testing::encode_png_interlaced(src, image.width, image.height), 0},
      // The decoder's own scaling first, then the box filter: close, not equal.
      {"jpeg", testing::encode_jpeg(src, image.width, image.height, 95), 12},
  };
  for (const Case& c : cases) {
    auto f = decode_capture_frame_fitted({}, c.codec, image.width, image.height, c.bytes, view);
    ASSERT_TRUE(f.ok()) << c.codec << ": " << f.error();
    EXPECT_EQ(f->width, image.width) << c.codec;
    EXPECT_EQ(f->height, image.height) << c.codec;
    EXPECT_EQ(f->pixel_width, kept.width) << c.codec;
    EXPECT_EQ(f->pixel_height, kept.height) << c.codec;
    ASSERT_EQ(f->rgba.size(), kept.bytes()) << c.codec;
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(want[i]) - int(f->rgba[i])));
    EXPECT_LE(worst, c.tolerance) << c.codec;

    // In a view it fits, the image as a plain decode gives it.
    auto whole = decode_capture_frame_fitted({}, c.codec, image.width, image.height, c.bytes, {97, 61});
    auto plain = decode_capture_frame(c.codec, image.width, image.height, c.bytes);
    ASSERT_TRUE(whole.ok() && plain.ok()) << c.codec;
    EXPECT_EQ(whole->pixel_width, image.width) << c.codec;
    EXPECT_EQ(whole->rgba, plain->rgba) << c.codec;
  }
}

// The pixels of an earlier frame of the kept size are decoded into.
TEST(CaptureFrameFitted, StorageOfTheKeptSizeIsReused) {
  const auto src = testing::gradient(64, 48);
  for (const auto& [codec, bytes] : {std::pair{"png", testing::encode_png(src, 64, 48)},
                                     std::pair{"jpeg", testing::encode_jpeg(src, 64, 48)}, std::pair{"rgba", src}}) {
    Bytes old(16 * 12 * 4, 0xEE);
    const std::uint8_t* where = old.data();
    auto f = decode_capture_frame_fitted(std::move(old), codec, 64, 48, bytes, {16, 16});
    ASSERT_TRUE(f.ok()) << codec;
    EXPECT_EQ(f->pixel_width, 16u) << codec;
    EXPECT_EQ(f->rgba.data(), where) << codec;
  }
}

// A PNG damaged part-way fails as decoded row by row as it does whole (a cut into the
// end chunks after all rows is no damage to either).
TEST(CaptureFrameFitted, DamagedImagesFailAsTheyDoWhole) {
  const auto src = testing::gradient(200, 100);
  for (const Bytes& png : {testing::encode_png(src, 200, 100), testing::encode_png_interlaced(src, 200, 100)}) {
    for (std::size_t cut : {std::size_t{40}, png.size() / 2, png.size() - 13, png.size() - 30}) {
      const Bytes part(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut));
      auto fitted = decode_capture_frame_fitted({}, "png", 200, 100, part, {50, 50});
      EXPECT_EQ(fitted.ok(), decode_capture_frame("png", 200, 100, part).ok()) << cut;
      if (cut <= png.size() / 2) EXPECT_FALSE(fitted.ok()) << cut;
      if (!fitted.ok()) EXPECT_EQ(fitted.error().rfind("png decode: ", 0), 0u) << fitted.error();
    }
  }
  Bytes jpg = testing::encode_jpeg(src, 200, 100);
  jpg.resize(jpg.size() / 2);
  EXPECT_FALSE(decode_capture_frame_fitted({}, "jpeg", 200, 100, jpg, {50, 50}).ok());
}

}  // namespace
}  // namespace qm::support
