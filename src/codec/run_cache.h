// Encoded runs shared between the encoders of several viewers of one screen. A run's message
// depends only on the pixels of its rectangle, its kind and its JPEG quality, so two encoders
// that encode the same rectangle of the same picture produce the same bytes: the first one to
// get there encodes it, the others take its bytes (or wait for them while it is encoding).
//
// Pictures are named by the caller: equal frame numbers promise equal pixels. Only the runs of
// the latest few pictures are kept, and never more than a fixed number of bytes, so a viewer
// that comes later or lags behind finds nothing of an older picture and encodes its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "codec/tile_classify.h"

namespace tolvo::codec {

class RunCache {
 public:
  struct Key {
    std::uint64_t frame = 0;  // the picture; 0 is never shared
    Rect rect;
    std::uint8_t kind = 0;  // 1 PNG, 2 JPEG; also 3 and 4, a picture's row and column hashes
    int quality = 0;        // JPEG quality; 0 for PNG
    bool operator==(const Key&) const = default;
  };

  class Entry;
  // The right to make one run that others may be waiting for. Publishing hands them the bytes;
  // a claim dropped unpublished (an encoding error) sends them to encode it themselves.
  class Claim {
   public:
    Claim() = default;
    ~Claim();
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) noexcept;
    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class RunCache;
    RunCache* cache_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  // At most `frames` pictures and `maxBytes` of messages at a time.
  explicit RunCache(int frames = 3, std::size_t maxBytes = std::size_t(32) << 20);
  ~RunCache();
  RunCache(const RunCache&) = delete;
  RunCache& operator=(const RunCache&) = delete;

  // The run's message when it is kept (waiting while another encoder is making it). Otherwise
  // nothing, and `claim` holds the right to make it when nobody else is: publish() then.
  std::shared_ptr<const std::vector<std::uint8_t>> take(const Key& key, Claim& claim);
  void publish(Claim& claim, std::span<const std::uint8_t> message);

  // Forgets every run (those being made are still handed to whoever waits for them).
  void clear();

  // What is kept now, and how many runs were handed out rather than encoded so far.
  std::size_t bytes() const;
  std::size_t runs() const;
  std::uint64_t hits() const;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  void abandon(Entry& e);
  void dropOldest();  // under mu_

  const int maxFrames_;
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Key, std::shared_ptr<Entry>, KeyHash> runs_;  // guarded by mu_
  std::deque<std::uint64_t> frames_;                               // guarded by mu_; oldest first
  std::size_t bytes_ = 0;                                          // guarded by mu_
  std::uint64_t hits_ = 0;                                         // guarded by mu_
};

}  // namespace tolvo::codec
