// Sound packets for the "audio" channel: IMA ADPCM, 4 bits per sample. Each packet carries the
// decoder state at its start, so a packet lost on the unreliable channel costs only its own
// samples.
//
// Packet (little-endian), n samples per channel, C channels:
//   0      u8   format tag, 1
//   1      u8   C
//   2      u32  sample rate in Hz
//   6      u32  sequence number (0 for the first packet, +1 per packet, wrapping)
//   10     u16  n
//   12     4×C  per channel: predictor i16, step index u8, 0
//   12+4C  per channel, ceil(n / 2) bytes: codes two per byte, the earlier one in the low nibble
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tolvo::codec {

inline constexpr std::uint8_t kAudioFormatADPCM = 1;
inline constexpr std::size_t kAudioHeader = 12;

// One channel's IMA ADPCM coder.
struct ADPCMState {
  int predictor = 0;  // the last decoded sample, -32768..32767
  int index = 0;      // step index, 0..88

  // Returns the 4-bit code of `sample` and moves the state to the decoder's next value.
  std::uint8_t encode(std::int16_t sample);
  // The decoder's half, used to check the encoder against the standard algorithm.
  std::int16_t decode(std::uint8_t code);
};

// Bytes of a packet of n samples per channel.
constexpr std::size_t audioPacketSize(int channels, int n) {
  return kAudioHeader + std::size_t(channels) * (4 + (std::size_t(n) + 1) / 2);
}

class AudioEncoder {
 public:
  // One encoder per stream; `channels` is 1 or 2.
  static base::Result<AudioEncoder> create(int sampleRate, int channels);

  // One packet of `samples`, interleaved by channel; a trailing partial frame is ignored. More
  // than 65535 samples per channel do not fit a packet and are refused.
  base::Result<std::vector<std::uint8_t>> Encode(std::span<const std::int16_t> samples);
  // The same into `out`, whose memory is reused from packet to packet.
  base::Status EncodeInto(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out);

  int sampleRate() const { return rate_; }
  int channels() const { return channels_; }
  // The sequence number the next packet gets.
  std::uint32_t sequence() const { return seq_; }
  void setSequence(std::uint32_t seq) { seq_ = seq; }

 private:
  AudioEncoder(int rate, int channels) : rate_(rate), channels_(channels) {}

  int rate_;
  int channels_;
  std::uint32_t seq_ = 0;
  std::array<ADPCMState, 2> states_{};
};

}  // namespace tolvo::codec
