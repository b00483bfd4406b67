// One technician's remote sound: `setAudio` starts and stops the stream, which reads the sound
// source, reduces it to at most two channels and (from 44.1 kHz up) half the rate, cuts it into
// 20 ms packets, leaves silence out and sends each packet through a new ADPCM encoder. Packets
// that would wait behind 64 KiB in the channel are dropped, never queued: the sound stays live.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::audio {

inline constexpr std::uint64_t kSendLimit = 65536;  // bytes waiting in the channel
inline constexpr int kSilence = 24;                 // |sample| <= this throughout: silent packet

// How a captured format is sent.
struct SentFormat {
  int decimation = 1;     // source frames averaged into one sent frame
  int rate = 0;           // sent samples per second and channel
  int channels = 0;       // sent channels, 1 or 2
  int packetSamples = 0;  // 20 ms of samples, interleaved
};
// Nothing for a format that cannot be sent (no channels, or under one sample per 20 ms).
std::optional<SentFormat> sentFormat(platform::AudioFormat f);

// What the stream uses of its peer.
struct AudioLinks {
  std::shared_ptr<platform::AudioSource> source;  // empty: setAudio(true) does nothing
  std::function<bool()> hasChannel;               // the peer has an "audio" channel
  std::function<bool()> channelOpen;
  std::function<std::uint64_t()> buffered;
  std::function<base::Status(std::span<const std::uint8_t>)> send;
  std::function<void(const base::Json&)> sendJSON;  // on "input"
  // Runs the stream as a task that ends (its token stopped) when the peer closes.
  std::function<bool(std::move_only_function<void(std::stop_token)>)> spawn;
  base::LoggerPtr log;
};

class PeerAudio {
 public:
  explicit PeerAudio(AudioLinks links);
  ~PeerAudio();
  PeerAudio(const PeerAudio&) = delete;
  PeerAudio& operator=(const PeerAudio&) = delete;

  // The technician's {"t":"audio","on":...}; also off when the peer closes.
  void setAudio(bool on);

 private:
  struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t silent = 0;
    std::uint64_t dropped = 0;  // over the send limit
  };
  struct Run;
  void streamAudio(const std::shared_ptr<Run>& run, std::stop_token peerDone);
  void audioFailed(const std::shared_ptr<Run>& run, const std::string& text);

  AudioLinks l_;
  std::mutex mu_;
  std::shared_ptr<Run> run_;  // guarded by mu_; the running stream, or none
};

// The sample conversion of the stream, kept apart so that its rounding is tested on its own:
// whole groups of `decimation` frames of `in` (after what `carry` held) are averaged per sent
// channel and appended to `out` as 16-bit values; the incomplete group is left in `carry`.
void reduce(const SentFormat& f, int sourceChannels, std::span<const float> in,
            std::vector<float>& carry, std::vector<std::int16_t>& out);

}  // namespace tolvo::audio
