// The mix formats the WASAPI loopback capture accepts and their conversion to float, apart from
// the capture thread so that every format can be tested without a sound device.
#pragma once

#include <windows.h>

#include <mmreg.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::audio {

enum class SampleKind { Float32, Int16, Int24, Int32 };

// The kind of `wf`'s samples, or the refusal "formato de sonido del equipo no admitido
// (etiqueta T, B bits)".
base::Result<SampleKind> checkMixFormat(const WAVEFORMATEX& wf);

std::size_t sampleBytes(SampleKind k);

// `samples` samples of kind `k` from `data` into `out`, as floats in [-1, 1].
void convertSamples(SampleKind k, const std::uint8_t* data, std::size_t samples, float* out);

// "step: 0x%08X".
std::string hresultText(std::string_view step, HRESULT hr);

}  // namespace tolvo::audio
