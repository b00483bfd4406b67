// Few-colour runs through one deflate stream kept for the life of the screen stream, so that
// what was sent a moment ago (the same letters, the same window chrome) costs only a reference.
//
//   Deflate runs  06 | records u16 | zlib stream bytes, ending on a sync flush without its
//                 last four bytes (00 00 FF FF, always the same): the receiver puts them back
//                 after each message, which then inflates to whole records without waiting for
//                 the next one
//
// Inflated, the records follow one another:
//   x u16 | y u16 | width u16 | height u16 | colours u8 | colours × (R, G, B) |
//   width × height colour indexes (one byte each), or, with colours 0, width × height × (R, G, B)
// Each message inflates to whole records; the stream starts afresh after every Size message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "codec/image.h"
#include "codec/tile_classify.h"

namespace tolvo::codec {

inline constexpr std::uint8_t kMsgDeflateRuns = 6;
inline constexpr std::size_t kDeflateHeader = 3;
inline constexpr std::size_t kDeflateRecordHeader = 9;
// Raw record bytes after which a message is closed (a data channel message stays well below its
// 256 KiB limit even when deflate gains nothing).
inline constexpr std::size_t kDeflateMessageInput = 128 * 1024;
// Up to this many pixels a message is compressed at the thorough level.
inline constexpr std::size_t kDeflateThoroughPixels = 4096;
inline constexpr int kDeflateThoroughLevel = 9;
// The four bytes that end every sync flush, left off the messages.
inline constexpr std::uint8_t kDeflateTail[4] = {0x00, 0x00, 0xFF, 0xFF};

class DeflateRuns {
 public:
  explicit DeflateRuns(int level = 6);
  ~DeflateRuns();
  DeflateRuns(const DeflateRuns&) = delete;
  DeflateRuns& operator=(const DeflateRuns&) = delete;

  // Starts the stream afresh (the receiver does so at every Size message).
  void reset();
  // Tells how many pixels the next message's records will hold, before its first add(). A
  // small message (a few letters typed) is searched thoroughly, since that costs little there
  // and saves most on what is sent at every keystroke; a large one at the stream's level.
  void expect(std::size_t pixels);
  // Adds the record of `rect` of `image`.
  base::Status add(const ImageView& image, Rect rect);
  // Whether records wait to go out.
  bool pending() const { return records_ > 0; }
  // Whether the records waiting make a message full enough to close.
  bool full() const { return raw_ >= kDeflateMessageInput || records_ >= 0xFFFF; }
  // Closes the message of the records added since the last one, if any, into `out`.
  base::Status finish(std::vector<std::uint8_t>& out);

 private:
  // Deflates `n` bytes at `p`; `bound` is at least what the call may write beyond a
  // compression of those bytes (what earlier calls left buffered in the stream).
  base::Status deflateInto(const std::uint8_t* p, std::size_t n, int flush,
                           std::size_t bound = 0);
  base::Status start(int level);
  struct Z;
  std::unique_ptr<Z> z_;
  int level_;
  int current_;  // the level the stream now compresses at
  std::vector<std::uint8_t> msg_;  // the message being built
  std::vector<std::uint8_t> rec_;  // one record, raw
  std::vector<std::uint8_t> rgba_;  // a B G R x rectangle converted
  std::size_t records_ = 0;
  std::size_t raw_ = 0;
  // Colour lookup of one record: open addressing on RGB, with the stamp of the record that
  // filled each slot so that no clearing is needed between records.
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> stamps_;
  std::vector<std::uint8_t> slots_;
  std::uint32_t stamp_ = 0;
};

}  // namespace tolvo::codec
