#include "platform/monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/image.h"
#include "platform/platform.h"

namespace tolvo::platform {
namespace {

TEST(Monitors, PrimaryFirstThenXThenY) {
  std::vector<Monitor> list = {
      {1920, 0, 1280, 1024, false},
      {0, 0, 1920, 1080, true},
      {-1280, 500, 1280, 1024, false},
      {-1280, -524, 1280, 1024, false},
  };
  sortMonitors(list);
  EXPECT_EQ(list, (std::vector<Monitor>{{0, 0, 1920, 1080, true},
                                        {-1280, -524, 1280, 1024, false},
                                        {-1280, 500, 1280, 1024, false},
                                        {1920, 0, 1280, 1024, false}}));
}

TEST(Monitors, NothingFoundGivesOnePrimaryOfTheScreenSize) {
  EXPECT_EQ(monitorsOrPrimary({}, 1280, 800), (std::vector<Monitor>{{0, 0, 1280, 800, true}}));
  EXPECT_EQ(monitorsOrPrimary({{5, 0, 10, 10, false}, {0, 0, 10, 10, true}}, 1, 1).front(),
            (Monitor{0, 0, 10, 10, true}));
}

TEST(Monitors, BoundingRectSpansEveryMonitor) {
  const std::vector<Monitor> list = {{0, 0, 1920, 1080, true}, {1920, -200, 1280, 1024, false}};
  EXPECT_EQ(boundingRect(list), (Rect{0, -200, 3200, 1080}));
  EXPECT_TRUE(boundingRect({}).empty());
}

TEST(Monitors, JsonKeysAsTheTechnicianReadsThem) {
  const nlohmann::json j = Monitor{-10, 20, 30, 40, true};
  EXPECT_EQ(j.dump(), R"({"h":40,"primary":true,"w":30,"x":-10,"y":20})");
  EXPECT_EQ(j.get<Monitor>(), (Monitor{-10, 20, 30, 40, true}));
}

TEST(FileRoots, EmptyLabelAndSizesAreOmitted) {
  const nlohmann::json bare = FileRoot{"Documentos", "/home/u/Documentos", "folder", "", 0, 0};
  EXPECT_EQ(bare.dump(), R"({"kind":"folder","name":"Documentos","path":"/home/u/Documentos"})");
  const FileRoot drive{"C:", "C:\\", "drive", "Sistema", 5, 10};
  const nlohmann::json full = drive;
  EXPECT_EQ(full.dump(),
            R"({"free":5,"kind":"drive","label":"Sistema","name":"C:","path":"C:\\","total":10})");
  EXPECT_EQ(full.get<FileRoot>(), drive);
}

TEST(Rect, IntersectAndUnite) {
  const Rect a{0, 0, 100, 100};
  EXPECT_EQ(a.intersect({50, -10, 200, 20}), (Rect{50, 0, 100, 20}));
  EXPECT_TRUE(a.intersect({100, 0, 200, 100}).empty());
  EXPECT_EQ(Rect{}.unite(a), a);
}

Image imageOf(std::vector<std::uint8_t>& pix, int w, int h) {
  return Image{w, h, pix};
}

TEST(AllBlack, ThresholdIsEightOnAnyChannel) {
  const int w = 64, h = 48;
  std::vector<std::uint8_t> pix(w * h * 4);
  for (std::size_t i = 0; i < pix.size(); i += 4) {
    pix[i] = pix[i + 1] = pix[i + 2] = 8;
    pix[i + 3] = 255;
  }
  EXPECT_TRUE(allBlack(imageOf(pix, w, h)));
  // (12, 9) is on the sampling grid (steps 4 and 3); (13, 9) is not.
  pix[(9 * w + 13) * 4] = 200;
  EXPECT_TRUE(allBlack(imageOf(pix, w, h)));
  pix[(9 * w + 12) * 4] = 9;
  EXPECT_FALSE(allBlack(imageOf(pix, w, h)));
}

TEST(BgrxConverter, SwapsRedAndBlueAndSetsOpaqueSmallAndLarge) {
  BgrxConverter conv;
  for (std::size_t pixels : {std::size_t{7}, std::size_t{1920 * 1080 + 3}}) {
    std::vector<std::uint8_t> src(pixels * 4), dst(pixels * 4, 0);
    for (std::size_t i = 0; i < pixels; ++i) {
      src[i * 4 + 0] = static_cast<std::uint8_t>(i);        // B
      src[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);   // G
      src[i * 4 + 2] = static_cast<std::uint8_t>(i >> 16);  // R
      src[i * 4 + 3] = 0x5A;                                // ignored
    }
    conv.convert(src.data(), dst.data(), pixels);
    conv.convert(src.data(), dst.data(), pixels);  // the workers serve a second frame too
    conv.convert(src.data(), src.data(), pixels);  // in place, as in a shared-memory segment
    for (const auto* out : {&dst, &src}) {
      for (std::size_t i = 0; i < pixels; ++i) {
        ASSERT_EQ((*out)[i * 4 + 0], static_cast<std::uint8_t>(i >> 16)) << i;
        ASSERT_EQ((*out)[i * 4 + 1], static_cast<std::uint8_t>(i >> 8)) << i;
        ASSERT_EQ((*out)[i * 4 + 2], static_cast<std::uint8_t>(i)) << i;
        ASSERT_EQ((*out)[i * 4 + 3], 255) << i;
      }
    }
  }
}

TEST(CaptureErrors, TemporaryMarkKeepsTheText) {
  const base::Error e = temporary(base::Error("XShmGetImage falló"));
  EXPECT_TRUE(isTemporary(e));
  EXPECT_EQ(e.text(), "XShmGetImage falló");
  EXPECT_FALSE(isTemporary(base::Error(kInvalidArea)));
}

}  // namespace
}  // namespace tolvo::platform
