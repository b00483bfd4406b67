// The machine's sound source for remote audio: what the default output device plays, as
// interleaved float samples. Linux records the session user's sound server (PulseAudio, or
// PipeWire's Pulse server) from the default sink's monitor; Windows captures the default render
// endpoint in loopback.
#pragma once

#include <memory>

#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::audio {

// Null when this machine has nothing to capture (no sound server reachable, no audio service):
// the peer then creates no "audio" channel and its hello says false.
std::shared_ptr<platform::AudioSource> systemSource(const base::LoggerPtr& log);

}  // namespace tolvo::audio
