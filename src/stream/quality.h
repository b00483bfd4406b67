// Picture quality of the screen stream: the three modes the technician can choose, and the
// lighter profiles forced while the connection runs through a TURN relay.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tolvo::stream {

struct Quality {
  int normal = 0;     // JPEG quality while the link keeps up
  int busy = 0;       // JPEG quality under pressure
  int pngColors = 0;  // a changed tile with at most this many colours goes out as PNG
  std::chrono::milliseconds interval{0};  // capture tick
  int halveOver = 0;                      // widest frame sent, in pixels; 0: no limit
  int maxKbps = 0;                        // byte-rate limit in kilobits per second; 0: none

  friend bool operator==(const Quality&, const Quality&) = default;
};

// Unset is the state before the technician chose anything; it streams like Auto.
enum class QualityMode { Unset, Auto, Fast, Sharp };

// "auto", "fast" or "sharp"; anything else is not a mode.
std::optional<QualityMode> parseQualityMode(std::string_view name);
// The mode's name; empty for Unset.
std::string_view qualityModeName(QualityMode mode);

// The profile of a mode (Unset gives Auto's).
Quality qualityProfile(QualityMode mode);

// What the stream uses: the mode's profile, or over a relay a lighter one with a rate limit
// (fast 1000 kbps, sharp 4000 kbps, auto and unset: fast's at 1500 kbps).
Quality effectiveQuality(QualityMode mode, bool relay);

// The rate that economy mode announces to the technician.
inline constexpr int kEcoKbps = 1500;

}  // namespace tolvo::stream
