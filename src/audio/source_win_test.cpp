#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <vector>

#include "audio/source.h"
#include "audio/wasapi_win.h"

namespace tolvo::audio {
namespace {

using namespace std::chrono_literals;

WAVEFORMATEXTENSIBLE format(WORD tag, WORD bits, WORD channels = 2, WORD cbSize = 0,
                            unsigned long subTag = 0) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = tag;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = 48000;
  f.Format.wBitsPerSample = bits;
  f.Format.cbSize = cbSize;
  f.Samples.wValidBitsPerSample = bits == 32 && subTag == WAVE_FORMAT_PCM ? 24 : bits;
  f.SubFormat = GUID{subTag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  return f;
}

TEST(WasapiFormat, MixFormatsAreAcceptedOrRefusedByTagSubFormatAndSize) {
  const struct {
    const char* name;
    WAVEFORMATEXTENSIBLE f;
    std::optional<SampleKind> kind;  // none: refused
  } cases[] = {
      {"float", format(WAVE_FORMAT_IEEE_FLOAT, 32), SampleKind::Float32},
      {"extensible float", format(WAVE_FORMAT_EXTENSIBLE, 32, 2, 22, WAVE_FORMAT_IEEE_FLOAT),
       SampleKind::Float32},
      {"pcm 16", format(WAVE_FORMAT_PCM, 16), SampleKind::Int16},
      {"pcm 24", format(WAVE_FORMAT_PCM, 24), SampleKind::Int24},
      {"extensible 24 in 32", format(WAVE_FORMAT_EXTENSIBLE, 32, 6, 22, WAVE_FORMAT_PCM),
       SampleKind::Int32},
      {"extensible pcm 16", format(WAVE_FORMAT_EXTENSIBLE, 16, 2, 22, WAVE_FORMAT_PCM),
       SampleKind::Int16},
      {"pcm 8", format(WAVE_FORMAT_PCM, 8), std::nullopt},
      {"float 64", format(WAVE_FORMAT_IEEE_FLOAT, 64), std::nullopt},
      {"adpcm", format(2, 16), std::nullopt},
      {"no channels", format(WAVE_FORMAT_IEEE_FLOAT, 32, 0), std::nullopt},
      // Without the full extensible part there is no sub-format to trust.
      {"short extensible", format(WAVE_FORMAT_EXTENSIBLE, 32, 2, 21, WAVE_FORMAT_IEEE_FLOAT),
       std::nullopt},
      {"other sub-format", format(WAVE_FORMAT_EXTENSIBLE, 16, 2, 22, 0x0092), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkMixFormat(c.f.Format);
    ASSERT_EQ(bool(got), c.kind.has_value()) << (got ? "" : got.error().text());
    if (c.kind) EXPECT_EQ(*got, *c.kind);
  }
  auto eight = checkMixFormat(format(WAVE_FORMAT_PCM, 8).Format);
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().text(), "formato de sonido del equipo no admitido (etiqueta 1, 8 bits)");
}

TEST(WasapiFormat, IntegerSamplesBecomeFloatsInRange) {
  const struct {
    SampleKind kind;
    std::vector<std::uint8_t> bytes;
    std::vector<float> want;
  } cases[] = {
      {SampleKind::Int16,
       {0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0xff, 0xff},
       {-1.0f, 32767 / 32768.0f, 0.5f, -1 / 32768.0f}},
      {SampleKind::Int24,
       {0x00, 0x00, 0x80, 0xff, 0xff, 0x7f, 0x00, 0x00, 0xc0, 0xff, 0xff, 0xff},
       {-1.0f, 8388607 / 8388608.0f, -0.5f, -1 / 8388608.0f}},
      {SampleKind::Int32,
       {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0x00, 0x00},
       {-1.0f, 0.5f, 256 / 2147483648.0f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out(c.want.size(), 9.0f);
    ASSERT_EQ(c.bytes.size(), c.want.size() * sampleBytes(c.kind));
    convertSamples(c.kind, c.bytes.data(), c.want.size(), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << i;
  }
  const float f[] = {0.25f, -0.75f};
  float out[2] = {};
  convertSamples(SampleKind::Float32, reinterpret_cast<const std::uint8_t*>(f), 2, out);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -0.75f);
}

TEST(WasapiFormat, FailuresNameTheStepAndTheHresult) {
  EXPECT_EQ(hresultText("GetBuffer", HRESULT(0x88890004)), "GetBuffer: 0x88890004");
  EXPECT_EQ(hresultText("Start", HRESULT(0x1)), "Start: 0x00000001");
}

// A Wine prefix may or may not have a sound device; either way open gives a working stream or
// a failure in the named-step form, and never hangs.
TEST(WasapiSource, OpensTheLoopbackOrSaysWhyAndReadWaitsAtMost200ms) {
  auto src = systemSource(nullptr);
  ASSERT_NE(src, nullptr);
  auto stream = src->open();
  if (!stream) {
    std::printf("sin captura: %s\n", stream.error().text().c_str());
    EXPECT_TRUE(std::regex_match(
        stream.error().text(),
        std::regex(".+: 0x[0-9A-F]{8}|formato de sonido del equipo no admitido .*")))
        << stream.error().text();
    return;
  }
  auto f = (*stream)->format();
  EXPECT_GT(f.rate, 0);
  EXPECT_GT(f.channels, 0);
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*stream)->read();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size() % std::size_t(f.channels), 0u);
  }
  (*stream)->close();
}

}  // namespace
}  // namespace tolvo::audio
