// The screen encoder: successive RGBA images in, "screen" channel messages out. Each image is cut
// into square tiles; only tiles that changed since the last delivered image are sent, in runs of
// up to 16 neighbouring tiles of one row, as PNG when they hold few colours (text, window
// chrome) and as JPEG otherwise. Tiles that went out at a reduced JPEG quality are sent again at
// full quality once the screen is still.
//
// Messages (little-endian):
//   Size       01 | width u16 | height u16
//   JPEG run   02 | x u16 | y u16 | width u16 | height u16 | baseline JPEG of that rectangle
//   PNG run    04 | x u16 | y u16 | width u16 | height u16 | PNG of that rectangle
//   Frame end  03 | sequence u32 (1 for the first frame with tiles, then +1 per such frame)
// With Copy set, what moved up, down, left or right since the last image goes first as
//   Copy       05 | x u16 | y u16 | width u16 | height u16 | to x u16 | to y u16
// (move that rectangle of the picture already shown to that place), before the frame's runs.
// With Deflate set, few-colour runs go instead as Deflate runs (deflate_runs.h), after the JPEG
// runs of their frame, and may span a whole tile row.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "codec/image.h"
#include "codec/run_cache.h"
#include "codec/scroll_detect.h"
#include "codec/tile_classify.h"

namespace tolvo::base {
class WorkerPool;
}

namespace tolvo::codec {

class RunWriter;
class DeflateRuns;

inline constexpr std::uint8_t kMsgSize = 1;
inline constexpr std::uint8_t kMsgJpegRun = 2;
inline constexpr std::uint8_t kMsgFrameEnd = 3;
inline constexpr std::uint8_t kMsgPngRun = 4;
inline constexpr std::uint8_t kMsgCopy = 5;
inline constexpr std::size_t kCopySize = 13;
// Moves looked for: at most this many rows, of at least this many rows.
inline constexpr int kMaxMoveRows = 256;
inline constexpr int kMinMoveRows = 32;
// Changed row segments below which nothing is looked for across.
inline constexpr int kBusySegments = 256;
inline constexpr std::size_t kRunHeader = 9;
inline constexpr int kMaxRunTiles = 16;
// Kinds of RunCache entries beside the runs: a picture's row and column hashes (Copy).
inline constexpr std::uint8_t kRowHashes = 3;
inline constexpr std::uint8_t kColumnHashes = 4;

// Sends one message; the encoder calls it only from the thread that called EncodeWith.
using Emit = base::FunctionRef<base::Status(std::span<const std::uint8_t>)>;

struct [[nodiscard]] EncodeResult {
  int tiles = 0;           // tiles sent
  int runs = 0;            // run messages sent
  std::int64_t bytes = 0;  // bytes of every message sent, Size and Frame end included
  bool refined = false;    // this call was a refinement pass
  base::Status status;     // the first encoding or emit error
};

class Encoder {
 public:
  int Tile = 64;       // tile edge in pixels
  int Quality = 80;    // full JPEG quality, 1..100
  int PNGColors = 40;  // a changed tile with at most this many colours goes out as PNG
  int Workers = 0;     // parallel workers; zero or less: logical processors, at most 8
  // Few-colour runs through one deflate stream (a receiver that asked for them); off, the
  // messages are exactly those above.
  bool Deflate = false;
  // Rows that moved go as a Copy message (a receiver that asked for it).
  bool Copy = false;
  // Runs shared with the other encoders of the same pictures (several viewers of one screen),
  // for the pictures EncodeWith is told the number of. Runs that depend on this encoder's own
  // state (deflated ones) are never shared.
  RunCache* Shared = nullptr;

  Encoder();
  Encoder(int tile, int quality, int pngColors, int workers = 0);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes one image. `full` sends every tile; `quality` is this frame's JPEG quality (zero or
  // less, or above Quality, means Quality); `refine` allows re-sending reduced-quality tiles at
  // Quality when nothing changed. On any error the frame stops where it is, goes out without its
  // Frame end, and the next call sends every tile.
  // `changed`, when given, lists the only areas where this image may differ from the previous
  // one (a screen's change hints); tile rows outside them are taken as unchanged without being
  // compared. Ignored when every tile goes out anyway.
  // `frame`, when not 0, names the picture for Shared: another image given the same number has
  // the same pixels, so its runs are taken from there rather than encoded again.
  EncodeResult EncodeWith(const ImageView& image, bool full, int quality, bool refine, Emit emit,
                          std::optional<std::span<const Rect>> changed = std::nullopt,
                          std::uint64_t frame = 0);

  // Whether some tiles last went out below Quality, so that a refinement pass would send them.
  bool HasReducedTiles() const;

  // Size of the current stream.
  std::pair<int, int> Size() const { return {w_, h_}; }
  // The sequence number of the last Frame end sent (0 before the first).
  std::uint32_t Seq() const { return seq_; }

 private:
  struct Run {
    Rect rect;
    std::uint8_t kind;
    int firstTile;
    int tiles;
    std::size_t offset;  // of its slot in out_
    std::size_t cap;     // slot size
  };

  void layout(int cols, int rows);
  void ensureWorkers();
  int workerCount() const;
  // `only`: the row's tiles the hints touch (null: every tile may have changed).
  void classifyRow(const ImageView& image, bool full, int row, int worker,
                   const std::uint8_t* only);
  void buildRuns(int q, int fullQuality);
  void encodeRun(const ImageView& image, int q, bool copyToPrev, int index, int worker);
  // Marks run `index` encoded and wakes the emitting caller.
  void finishRun(int index, int worker);
  void encodeAndEmit(const ImageView& image, int q, bool copyToPrev, Emit emit,
                     EncodeResult& result);
  void emitDeflated(const ImageView& image, Emit emit, EncodeResult& result);
  // Sends and applies to prev the move of rows found since prev, if any; whether it did.
  bool moveRows(const ImageView& image, Emit emit, EncodeResult& result);
  // The same for what moved left or right.
  bool moveColumns(const ImageView& image, Emit emit, EncodeResult& result);
  // The hashes of this picture that another encoder of it made, into `out`; or false, and
  // `claim` may hold the right to make them for the others (publishHashes).
  bool sharedHashes(std::uint8_t kind, RowHashes& out, RunCache::Claim& claim);
  void publishHashes(RunCache::Claim& claim, const RowHashes& hashes);
  // Sends one Copy of `w` × `h` from (x + dx, y + dy) to (x, y) and applies it to prev.
  base::Status sendCopy(int x, int y, int w, int h, int dx, int dy, Emit emit,
                        EncodeResult& result);

  // Stream state.
  std::uint64_t frame_ = 0;  // this call's picture for Shared
  int w_ = 0;
  int h_ = 0;
  std::uint32_t seq_ = 0;
  std::unique_ptr<std::uint8_t[]> prev_;  // w × h × 4, packed RGBA; meaningful only when havePrev_
  bool havePrev_ = false;
  bool sizePending_ = false;        // the Size message of (w_, h_) has not gone out yet
  std::vector<std::uint8_t> lowQ_;  // per tile: last sent as JPEG below Quality

  // Geometry of the tile grid and the per-frame scratch sized for it.
  int layoutTile_ = 0;
  int cols_ = 0;
  int rows_ = 0;
  std::vector<std::uint8_t> kinds_;       // per tile: 0 unchanged, 1 PNG, 2 JPEG
  std::vector<std::uint8_t> rowChanged_;  // per tile row
  std::vector<int> hintRows_;             // tile rows to compare this frame (with hints)
  std::vector<std::uint8_t> hintTiles_;   // per tile: to compare this frame (with hints or moves)
  std::vector<Run> runs_;
  std::unique_ptr<std::uint8_t[]> out_;  // one slot per run: header + compressed picture
  std::size_t outCap_ = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> done_;  // per run, set once encoded
  std::vector<std::size_t> lengths_;                   // per run, message length
  std::vector<std::optional<base::Error>> errors_;     // per run, encoding failure

  // Workers: index 0 is the calling thread.
  std::unique_ptr<base::WorkerPool> pool_;
  std::vector<std::unique_ptr<RunWriter>> writers_;
  std::vector<ColorSet> colorSets_;
  int colorSetTile_ = 0;
  int colorSetLimit_ = -1;
  int lastRuns_ = 0;  // runs of the previous frame: how busy the screen is
  std::unique_ptr<DeflateRuns> deflate_;  // made when Deflate is first used
  std::vector<std::uint8_t> deflateMsg_;
  bool trim_ = false;       // deflated runs shrink to what changed in them (this frame)
  std::vector<Rect> boxes_;  // per deflated run, what changed in it
  RowHashes rowHash_;      // of this image (Copy)
  RowHashes prevRowHash_;  // of prev, when prevRowHashValid_
  bool prevRowHashValid_ = false;
  int lastShift_ = 0;  // of the last move found
  std::vector<Rect> landed_;  // where this frame's Copy messages put what they moved
  RowHashes colHash_;      // the same across
  RowHashes prevColHash_;
  bool colHashed_ = false;  // colHash_ holds this image's
  bool photoLike_ = false;  // most tiles of the last frame with changes went as JPEG
  bool prevColHashValid_ = false;
  int lastColShift_ = 0;

  // Hand-over between the encoding workers and the emitting caller of one frame.
  std::atomic<int> nextClaim_{0};
  std::atomic<bool> abort_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
};

}  // namespace tolvo::codec
