#include "client/native/support/endpoint_input.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::native {
namespace {

TEST(EndpointPointer, MapsOntoFramePixels) {
  const ImageRect img{100, 50, 200, 100};  // a 400x200 frame at half size
  struct Case {
    float x, y;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
  };
  const Case cases[] = {
      {100, 50, std::pair{0u, 0u}},      {200, 100, std::pair{200u, 100u}}, {300, 150, std::pair{399u, 199u}},
      {299.9f, 149.9f, std::pair{399u, 199u}}, {99.9f, 60, std::nullopt},    {150, 150.5f, std::nullopt},
      {NAN, 60, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = map_to_frame(c.x, c.y, img, 400, 200);
    ASSERT_EQ(p.has_value(), c.at.has_value()) << c.x << "," << c.y;
    if (p) {
      EXPECT_EQ(p->x, c.at->first) << c.x;
      EXPECT_EQ(p->y, c.at->second) << c.y;
    }
  }
  // Releases outside the image still get coordinates, on the edge.
  auto edge = clamp_to_frame(-50, 1000, img, 400, 200);
  EXPECT_EQ(edge.x, 0u);
  EXPECT_EQ(edge.y, 199u);
}

TEST(EndpointPointer, ButtonChangesAndPayloads) {
  EXPECT_FALSE(button_change(1, 1));
  auto press = button_change(1, 0);
  ASSERT_TRUE(press);
  EXPECT_EQ(pointer_payload_json({10, 20}, 1, *press), R"({"button":0,"buttons":1,"kind":"down","type":"pointer","x":10,"y":20})");
  auto second = button_change(5, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(pointer_payload_json({1, 2}, 5, *second), R"({"button":2,"buttons":5,"kind":"down","type":"pointer","x":1,"y":2})");
  auto release = button_change(4, 5);
  ASSERT_TRUE(release);
  EXPECT_FALSE(release->down);
  EXPECT_EQ(release->button, 0u);
  // Two changes in one frame: the lowest is reported, as down when it went down.
  auto both = button_change(2, 4);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->down);
  EXPECT_EQ(both->button, 1u);
  // Movement carries the held buttons and no button number.
  EXPECT_EQ(pointer_move_json({7, 8}, 4), R"({"buttons":4,"kind":"move","type":"pointer","x":7,"y":8})");
}

TEST(EndpointPointer, FitScale) {
  EXPECT_FLOAT_EQ(fit_scale(800, 600, 1600, 900), 0.5f);
  EXPECT_FLOAT_EQ(fit_scale(800, 600, 400, 100), 2.0f);
  EXPECT_FLOAT_EQ(fit_scale(0, 600, 400, 100), 0.01f);
  EXPECT_FLOAT_EQ(fit_scale(NAN, 600, 400, 100), 0.01f);
}

}  // namespace
}  // namespace qm::native
