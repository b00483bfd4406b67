#include "codec/audio_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tolvo::codec {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

AudioEncoder make(int rate, int channels) {
  auto enc = AudioEncoder::create(rate, channels);
  EXPECT_TRUE(enc);
  return std::move(*enc);
}

std::int16_t predictorAt(const Bytes& p, int channel) {
  return std::int16_t(p[12 + 4 * channel] | p[13 + 4 * channel] << 8);
}

TEST(AudioEncoder, PacketSizesFollowSamplesAndChannels) {
  const struct {
    int channels;
    std::size_t samples;
    std::size_t size;
  } cases[] = {
      {1, 960, 496}, {2, 1920, 980}, {1, 5, 12 + 4 + 3}, {2, 11, 12 + 2 * (4 + 3)},  // 5 frames
      {1, 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << "ch " << c.samples);
    AudioEncoder enc = make(48000, c.channels);
    std::vector<std::int16_t> pcm(c.samples, 100);
    auto packet = enc.Encode(pcm);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), c.size);
    EXPECT_EQ(packet->size(), audioPacketSize(c.channels, int(c.samples) / c.channels));
  }
}

TEST(AudioEncoder, HeaderAndHandComputedCodes) {
  AudioEncoder enc = make(48000, 1);
  // From a fresh state: 1000 → code 7 (predictor 11, index 8); 1000 → 7 (41, 16);
  // -1000 → 15 (-22, 24).
  auto first = enc.Encode(std::vector<std::int16_t>{1000, 1000, -1000});
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre(1, 1, 0x80, 0xBB, 0, 0,  // tag, channels, 48000
                                  0, 0, 0, 0,              // sequence 0
                                  3, 0,                    // n
                                  0, 0, 0, 0,              // state before: 0, index 0
                                  0x77, 0x0F));            // codes 7 7 | 15 and a zero nibble
  auto second = enc.Encode(std::vector<std::int16_t>{-22});
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, ElementsAre(1, 1, 0x80, 0xBB, 0, 0, 1, 0, 0, 0, 1, 0, 0xEA, 0xFF, 24,
                                   0,       // predictor -22, index 24
                                   0x00));  // exact hit: code 0
}

TEST(AudioEncoder, SilenceStaysAtRest) {
  AudioEncoder enc = make(44100, 2);
  std::vector<std::int16_t> zeros(2 * 960, 0);
  auto a = enc.Encode(zeros);
  auto b = enc.Encode(zeros);
  ASSERT_TRUE(a && b);
  for (std::size_t i = 12; i < b->size(); ++i) EXPECT_EQ((*b)[i], 0) << i;
  for (std::size_t i = 12 + 8; i < a->size(); ++i) EXPECT_EQ((*a)[i], 0) << i;
}

TEST(AudioEncoder, StereoChannelsAreSeparateBlocks) {
  AudioEncoder enc = make(48000, 2);
  // Left silent, right loud: only the right block carries codes.
  std::vector<std::int16_t> pcm;
  for (int j = 0; j < 6; ++j) {
    pcm.push_back(0);
    pcm.push_back(8000);
  }
  pcm.push_back(1234);  // partial frame, ignored
  auto p = enc.Encode(pcm);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 12u + 2 * (4 + 3));
  EXPECT_EQ((*p)[10], 6);
  EXPECT_THAT(Bytes(p->begin() + 20, p->begin() + 23), ElementsAre(0, 0, 0));
  EXPECT_THAT(Bytes(p->begin() + 23, p->end()), ::testing::Each(::testing::Ne(0)));
}

// Each packet decodes on its own from the state in its header, and the next header holds the
// state the decoder reaches at the end of the previous packet.
TEST(AudioEncoder, PacketsDecodeIndependentlyAndTrackTheSignal) {
  AudioEncoder enc = make(48000, 2);
  std::vector<std::int16_t> pcm(2 * 480);
  std::vector<Bytes> packets;
  std::vector<std::vector<std::int16_t>> sources;
  for (int k = 0; k < 6; ++k) {
    for (int j = 0; j < 480; ++j) {
      const double t = (k * 480 + j) / 48000.0;
      pcm[2 * j] = std::int16_t(12000 * std::sin(2 * std::numbers::pi * 440 * t));
      pcm[2 * j + 1] = std::int16_t(30000 * std::sin(2 * std::numbers::pi * 97 * t));
    }
    auto p = enc.Encode(pcm);
    ASSERT_TRUE(p);
    packets.push_back(*p);
    sources.push_back(pcm);
  }
  for (std::size_t k = 0; k < packets.size(); ++k) {
    const Bytes& p = packets[k];
    for (int c = 0; c < 2; ++c) {
      ADPCMState dec{predictorAt(p, c), p[14 + 4 * c]};
      const std::uint8_t* data = p.data() + 12 + 8 + 240 * c;
      double err = 0;
      for (int j = 0; j < 480; ++j) {
        const std::uint8_t code = j % 2 == 0 ? data[j / 2] & 0x0F : data[j / 2] >> 4;
        err += std::abs(dec.decode(code) - sources[k][2 * j + c]);
      }
      EXPECT_LT(err / 480, c == 0 ? 300 : 400) << "packet " << k << " channel " << c;
      if (k + 1 < packets.size()) {
        EXPECT_EQ(predictorAt(packets[k + 1], c), dec.predictor);
        EXPECT_EQ(packets[k + 1][14 + 4 * c], dec.index);
      }
    }
  }
}

TEST(AudioEncoder, StateStaysInRangeOnFullScaleSteps) {
  ADPCMState st;
  for (int i = 0; i < 200; ++i) {
    st.encode(i % 2 ? 32767 : -32768);
    ASSERT_GE(st.predictor, -32768);
    ASSERT_LE(st.predictor, 32767);
    ASSERT_GE(st.index, 0);
    ASSERT_LE(st.index, 88);
  }
  for (int i = 0; i < 100; ++i) st.encode(32767);
  EXPECT_EQ(st.predictor, 32767);
  for (int i = 0; i < 200; ++i) st.encode(0);
  EXPECT_EQ(st.index, 0);
}

TEST(AudioEncoder, SequenceCountsAndWraps) {
  AudioEncoder enc = make(48000, 1);
  std::vector<std::int16_t> pcm(4, 0);
  auto seqOf = [](const Bytes& p) {
    return std::uint32_t(p[6]) | std::uint32_t(p[7]) << 8 | std::uint32_t(p[8]) << 16 |
           std::uint32_t(p[9]) << 24;
  };
  EXPECT_EQ(seqOf(*enc.Encode(pcm)), 0u);
  EXPECT_EQ(seqOf(*enc.Encode(pcm)), 1u);
  enc.setSequence(0xFFFFFFFFu);
  EXPECT_EQ(seqOf(*enc.Encode(pcm)), 0xFFFFFFFFu);
  EXPECT_EQ(seqOf(*enc.Encode(pcm)), 0u);
}

TEST(AudioEncoder, RefusesWhatAPacketCannotHold) {
  EXPECT_FALSE(AudioEncoder::create(48000, 0));
  EXPECT_FALSE(AudioEncoder::create(48000, 3));
  EXPECT_FALSE(AudioEncoder::create(0, 1));
  AudioEncoder enc = make(48000, 2);
  std::vector<std::int16_t> tooMany(2 * 65536, 0);
  auto p = enc.Encode(tooMany);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "demasiadas muestras para un paquete de audio");
  EXPECT_EQ(enc.sequence(), 0u) << "a refused packet takes no sequence number";
  std::vector<std::int16_t> most(2 * 65535, 0);
  EXPECT_TRUE(enc.Encode(most));
}

}  // namespace
}  // namespace tolvo::codec
