// Finding content that moved up or down between two pictures (a scrolled page, a window dragged
// up or down): rows are compared by hashes of their segments one band wide, and the shift that
// explains the most changed segments is taken.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/image.h"

namespace tolvo::codec {

// Hashes of each row's segments: band `c` of row `y` is at [y * bands + c]. The last band may
// be narrower.
struct RowHashes {
  int bands = 0;
  int rows = 0;
  std::vector<std::uint64_t> h;
  std::uint64_t at(int y, int c) const {
    return h[std::size_t(y) * std::size_t(bands) + std::size_t(c)];
  }
};

// Bands [band, band + bands) of rows [y, y + h) of the new picture are the same bands of rows
// [y + dy, y + dy + h) of the old one.
struct RowMove {
  int band = 0;
  int bands = 0;
  int y = 0;
  int h = 0;
  int dy = 0;
};

void rowHashes(const ImageView& image, int bandWidth, RowHashes& out);
// The same across: line x is column x, band b its rows [b × bandHeight, (b + 1) × bandHeight).
// findRowMoves on two of these finds what moved left or right (its rows are then columns).
void columnHashes(const ImageView& image, int bandHeight, RowHashes& out);
// Rehashes columns [x0, x1) of the bands that rows [y0, y1) touch only.
void columnHashes(const ImageView& image, int bandHeight, int y0, int y1, int x0, int x1,
                  RowHashes& out);
// Rehashes rows [y0, y1) only; `out` already holds the hashes of the image's other rows.
void rowHashes(const ImageView& image, int bandWidth, int y0, int y1, RowHashes& out);
// The same for the bands that columns [x0, x1) touch.
void rowHashes(const ImageView& image, int bandWidth, int y0, int y1, int x0, int x1,
               RowHashes& out);

// Segments that differ between the two.
int changedSegments(const RowHashes& now, const RowHashes& before);

// The moves of at least `minRows` rows by the one shift of at most `maxShift` rows that explains
// the most changed segments: for each run of neighbouring bands that moved over the same rows,
// one move. Moves never share a band. Only hashes are compared: the caller checks the pixels.
// `hint`, the shift found last time, is tried first and kept when it explains nearly all.
std::vector<RowMove> findRowMoves(const RowHashes& now, const RowHashes& before, int maxShift,
                                  int minRows, int hint = 0);

}  // namespace tolvo::codec
