#include "audio/audio_stream.h"

#include <algorithm>
#include <cmath>

#include "codec/audio_encoder.h"

namespace tolvo::audio {

std::optional<SentFormat> sentFormat(platform::AudioFormat f) {
  if (f.rate < 1 || f.channels < 1) return std::nullopt;
  SentFormat s;
  s.decimation = f.rate < 44100 ? 1 : 2;
  s.rate = f.rate / s.decimation;
  s.channels = std::min(f.channels, 2);
  // A rate under 50 Hz would make an empty packet, and the cutting loop would never advance;
  // above 3.2 MHz a packet no longer fits the encoder's 16-bit count.
  const int perChannel = s.rate / 50;
  if (perChannel < 1 || perChannel > 65535) return std::nullopt;
  s.packetSamples = perChannel * s.channels;
  return s;
}

void reduce(const SentFormat& f, int sourceChannels, std::span<const float> in,
            std::vector<float>& carry, std::vector<std::int16_t>& out) {
  const std::size_t group = std::size_t(f.decimation) * std::size_t(sourceChannels);
  carry.insert(carry.end(), in.begin(), in.end());
  std::size_t pos = 0;
  for (; carry.size() - pos >= group; pos += group) {
    for (int k = 0; k < f.channels; ++k) {
      float sum = 0;
      for (int d = 0; d < f.decimation; ++d)
        sum += carry[pos + std::size_t(d * sourceChannels + k)];
      float v = sum / float(f.decimation) * 32767.0f;
      if (std::isnan(v)) v = 0;  // a broken driver's sample is silence, not undefined behaviour
      v = std::clamp(v, -32768.0f, 32767.0f);
      out.push_back(static_cast<std::int16_t>(v));  // cut toward zero
    }
  }
  carry.erase(carry.begin(), carry.begin() + std::ptrdiff_t(pos));
}

// One stream: its own stop signal. The peer's closing ends it through the task's token.
struct PeerAudio::Run {
  std::stop_source stop;
};

PeerAudio::PeerAudio(AudioLinks links) : l_(std::move(links)) {}

PeerAudio::~PeerAudio() {
  std::lock_guard lock(mu_);
  if (run_) run_->stop.request_stop();
}

void PeerAudio::setAudio(bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    if (run_ || !l_.source || !l_.hasChannel || !l_.hasChannel()) return;
    auto run = std::make_shared<Run>();
    run_ = run;
    // The task holds the peer, which owns this object, so `this` outlives the task.
    if (!l_.spawn([this, run](std::stop_token st) { streamAudio(run, st); })) run_.reset();
    return;
  }
  if (!run_) return;
  run_->stop.request_stop();
  run_.reset();
  l_.log->info("sonido remoto desactivado");
}

void PeerAudio::audioFailed(const std::shared_ptr<Run>& run, const std::string& text) {
  l_.log->warn("sonido remoto", {{"err", text}});
  {
    // Forgotten before the technician hears of it, so that an "on" sent in answer starts anew;
    // and only this stream's own signal: an off and a new on may already have started another.
    std::lock_guard lock(mu_);
    if (run_ == run) run_.reset();
  }
  l_.sendJSON(base::Json{{"t", "audio"}, {"on", false}, {"error", text}});
}

void PeerAudio::streamAudio(const std::shared_ptr<Run>& run, std::stop_token peerDone) {
  auto opened = l_.source->open();
  if (!opened) {
    return audioFailed(run, "No se puede capturar el sonido del equipo: " + opened.error().text());
  }
  std::unique_ptr<platform::AudioStream> stream = std::move(*opened);
  struct Closer {
    platform::AudioStream& s;
    ~Closer() { s.close(); }
  } closer{*stream};

  const auto src = stream->format();
  const auto f = sentFormat(src);
  if (!f) return audioFailed(run, "formato de sonido no admitido");
  auto enc = codec::AudioEncoder::create(f->rate, f->channels);
  if (!enc) return audioFailed(run, "formato de sonido no admitido");

  l_.log->info("sonido remoto activado", {{"origen", src.rate},
                                          {"canales", src.channels},
                                          {"envío", f->rate},
                                          {"canalesEnvío", f->channels}});
  l_.sendJSON(
      base::Json{{"t", "audio"}, {"on", true}, {"rate", f->rate}, {"channels", f->channels}});

  const std::stop_token stop = run->stop.get_token();
  std::vector<float> carry;
  std::vector<std::int16_t> pending;
  std::vector<std::uint8_t> packet;
  Counts n;
  const auto len = std::size_t(f->packetSamples);
  while (true) {
    if (peerDone.stop_requested()) return;
    if (stop.stop_requested()) break;
    auto got = stream->read();
    if (!got) return audioFailed(run, "Se ha dejado de capturar el sonido: " + got.error().text());
    reduce(*f, src.channels, *got, carry, pending);
    std::size_t pos = 0;
    for (; pending.size() - pos >= len; pos += len) {
      std::span<const std::int16_t> p(pending.data() + pos, len);
      if (std::ranges::all_of(p, [](std::int16_t s) { return s >= -kSilence && s <= kSilence; })) {
        ++n.silent;
        continue;
      }
      if (!l_.channelOpen() || l_.buffered() >= kSendLimit) {
        ++n.dropped;
        continue;
      }
      if (enc->EncodeInto(p, packet)) {
        (void)l_.send(packet);  // a lost packet is a lost 20 ms, like one the network loses
        ++n.sent;
      }
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pos));
  }
  l_.log->info("sonido remoto: fin", {{"paquetes", n.sent}, {"silencio", n.silent}});
}

}  // namespace tolvo::audio
