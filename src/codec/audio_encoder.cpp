#include "codec/audio_encoder.h"

#include <algorithm>
#include <cstring>

namespace tolvo::codec {

namespace {

constexpr std::array<int, 89> kSteps = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<int, 8> kIndexAdjust = {-1, -1, -1, -1, 2, 4, 6, 8};

void put16(std::uint8_t* p, unsigned v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

std::uint8_t ADPCMState::encode(std::int16_t sample) {
  const int step = kSteps[index];
  int diff = int(sample) - predictor;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  int delta = step >> 3;
  if (diff >= step) {
    code |= 4;
    diff -= step;
    delta += step;
  }
  if (diff >= step >> 1) {
    code |= 2;
    diff -= step >> 1;
    delta += step >> 1;
  }
  if (diff >= step >> 2) {
    code |= 1;
    delta += step >> 2;
  }
  predictor = std::clamp(code & 8 ? predictor - delta : predictor + delta, -32768, 32767);
  index = std::clamp(index + kIndexAdjust[code & 7], 0, 88);
  return code;
}

std::int16_t ADPCMState::decode(std::uint8_t code) {
  const int step = kSteps[index];
  int delta = step >> 3;
  if (code & 4) delta += step;
  if (code & 2) delta += step >> 1;
  if (code & 1) delta += step >> 2;
  predictor = std::clamp(code & 8 ? predictor - delta : predictor + delta, -32768, 32767);
  index = std::clamp(index + kIndexAdjust[code & 7], 0, 88);
  return std::int16_t(predictor);
}

base::Result<AudioEncoder> AudioEncoder::create(int sampleRate, int channels) {
  if (channels != 1 && channels != 2) {
    return base::fail("número de canales de audio no admitido");
  }
  if (sampleRate <= 0) return base::fail("frecuencia de muestreo de audio no válida");
  return AudioEncoder(sampleRate, channels);
}

base::Result<std::vector<std::uint8_t>> AudioEncoder::Encode(
    std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  if (auto st = EncodeInto(samples, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

base::Status AudioEncoder::EncodeInto(std::span<const std::int16_t> samples,
                                      std::vector<std::uint8_t>& out) {
  const std::size_t n = samples.size() / std::size_t(channels_);
  if (n > 0xFFFF) return base::fail("demasiadas muestras para un paquete de audio");
  out.assign(audioPacketSize(channels_, int(n)), 0);
  std::uint8_t* p = out.data();
  p[0] = kAudioFormatADPCM;
  p[1] = std::uint8_t(channels_);
  put32(p + 2, std::uint32_t(rate_));
  put32(p + 6, seq_);
  put16(p + 10, unsigned(n));
  ++seq_;

  const std::size_t block = (n + 1) / 2;
  for (int c = 0; c < channels_; ++c) {
    ADPCMState& st = states_[c];
    std::uint8_t* head = p + kAudioHeader + 4 * std::size_t(c);
    put16(head, unsigned(std::uint16_t(std::int16_t(st.predictor))));
    head[2] = std::uint8_t(st.index);
    head[3] = 0;
    std::uint8_t* data = p + kAudioHeader + 4 * std::size_t(channels_) + block * std::size_t(c);
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t code = st.encode(samples[c + std::size_t(channels_) * j]);
      data[j / 2] |= j % 2 == 0 ? code : std::uint8_t(code << 4);
    }
  }
  return base::ok();
}

}  // namespace tolvo::codec
