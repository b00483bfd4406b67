#include "audio/wasapi_win.h"

#include <fmt/format.h>
#include <cstring>

namespace tolvo::audio {
namespace {

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT: the format tag in the first field of a common GUID.
constexpr GUID subtype(unsigned long tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}
constexpr GUID kSubPCM = subtype(WAVE_FORMAT_PCM);
constexpr GUID kSubFloat = subtype(WAVE_FORMAT_IEEE_FLOAT);

bool same(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

base::Result<SampleKind> checkMixFormat(const WAVEFORMATEX& wf) {
  bool isFloat = wf.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool isPCM = wf.wFormatTag == WAVE_FORMAT_PCM;
  if (wf.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf.cbSize >= 22) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wf);
    isFloat = same(ext.SubFormat, kSubFloat);
    isPCM = same(ext.SubFormat, kSubPCM);
  }
  // The container decides the conversion: 24 valid bits in 32-bit slots are read as 32-bit.
  const int bits = wf.wBitsPerSample;
  if (wf.nChannels > 0) {
    if (isFloat && bits == 32) return SampleKind::Float32;
    if (isPCM && bits == 16) return SampleKind::Int16;
    if (isPCM && bits == 24) return SampleKind::Int24;
    if (isPCM && bits == 32) return SampleKind::Int32;
  }
  return base::fail(fmt::format("formato de sonido del equipo no admitido (etiqueta {}, {} bits)",
                                int(wf.wFormatTag), bits));
}

std::size_t sampleBytes(SampleKind k) {
  switch (k) {
    case SampleKind::Int16:
      return 2;
    case SampleKind::Int24:
      return 3;
    default:
      return 4;
  }
}

void convertSamples(SampleKind k, const std::uint8_t* d, std::size_t samples, float* out) {
  switch (k) {
    case SampleKind::Float32:
      std::memcpy(out, d, samples * 4);
      return;
    case SampleKind::Int16:
      for (std::size_t i = 0; i < samples; ++i, d += 2) {
        out[i] = float(std::int16_t(d[0] | d[1] << 8)) * (1.0f / 32768);
      }
      return;
    case SampleKind::Int24:
      for (std::size_t i = 0; i < samples; ++i, d += 3) {
        std::int32_t v = d[0] | d[1] << 8 | d[2] << 16;
        if (v & 0x800000) v -= 0x1000000;
        out[i] = float(v) * (1.0f / 8388608);
      }
      return;
    case SampleKind::Int32:
      for (std::size_t i = 0; i < samples; ++i, d += 4) {
        std::int32_t v;
        std::memcpy(&v, d, 4);
        out[i] = float(double(v) * (1.0 / 2147483648.0));
      }
      return;
  }
}

std::string hresultText(std::string_view step, HRESULT hr) {
  return fmt::format("{}: 0x{:08X}", step, static_cast<std::uint32_t>(hr));
}

}  // namespace tolvo::audio
