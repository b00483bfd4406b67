#include "stream/quality.h"

namespace tolvo::stream {

using std::chrono::milliseconds;

std::optional<QualityMode> parseQualityMode(std::string_view name) {
  if (name == "auto") return QualityMode::Auto;
  if (name == "fast") return QualityMode::Fast;
  if (name == "sharp") return QualityMode::Sharp;
  return std::nullopt;
}

std::string_view qualityModeName(QualityMode mode) {
  switch (mode) {
    case QualityMode::Auto:
      return "auto";
    case QualityMode::Fast:
      return "fast";
    case QualityMode::Sharp:
      return "sharp";
    case QualityMode::Unset:
      break;
  }
  return "";
}

Quality qualityProfile(QualityMode mode) {
  switch (mode) {
    case QualityMode::Fast:
      return {.normal = 55,
              .busy = 30,
              .pngColors = 24,
              .interval = milliseconds(83),
              .halveOver = 1920,
              .maxKbps = 0};
    case QualityMode::Sharp:
      return {.normal = 92,
              .busy = 75,
              .pngColors = 128,
              .interval = milliseconds(33),
              .halveOver = 0,
              .maxKbps = 0};
    case QualityMode::Auto:
    case QualityMode::Unset:
      break;
  }
  return {.normal = 80,
          .busy = 50,
          .pngColors = 40,
          .interval = milliseconds(33),
          .halveOver = 0,
          .maxKbps = 0};
}

Quality effectiveQuality(QualityMode mode, bool relay) {
  if (!relay) return qualityProfile(mode);
  switch (mode) {
    case QualityMode::Fast: {
      Quality q = qualityProfile(QualityMode::Fast);
      q.maxKbps = 1000;
      return q;
    }
    case QualityMode::Sharp: {
      Quality q = qualityProfile(QualityMode::Sharp);
      q.maxKbps = 4000;
      return q;
    }
    case QualityMode::Auto:
    case QualityMode::Unset:
      break;
  }
  Quality q = qualityProfile(QualityMode::Fast);
  q.maxKbps = kEcoKbps;
  return q;
}

}  // namespace tolvo::stream
