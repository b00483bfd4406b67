/*
 * Hands out finished messages by key and makes later callers of take() block on a run's Entry
 * until its state leaves kPending. The caller that finds no entry gets a Claim, which must end in
 * publish() or in its destructor's abandon(); until then the waiters sleep. One mutex guards the
 * map, the frame queue and the byte total, and entries are shared pointers, so eviction can unlink
 * a run that others still wait on.
 */
#include "codec/run_cache.h"

#include <algorithm>
#include <utility>

namespace tolvo::codec {

class RunCache::Entry {
 public:
  explicit Entry(const Key& k) : key(k) {}
  enum State { kPending, kDone, kFailed };
  const Key key;
  State state = kPending;                                  // guarded by the cache's mu_
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // set when done
  bool counted = false;                                    // its bytes are in bytes_
};

RunCache::Claim::~Claim() {
  // The defaulted move leaves cache_ set in the source but empties entry_, so both are tested. The
  // cache must outlive its unfinished claims.
  if (entry_ && cache_) cache_->abandon(*entry_);
}

RunCache::Claim& RunCache::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (entry_ && cache_) cache_->abandon(*entry_);
    cache_ = std::exchange(other.cache_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

RunCache::RunCache(int frames, std::size_t maxBytes)
    : maxFrames_(std::max(frames, 1)), maxBytes_(maxBytes) {}

RunCache::~RunCache() = default;

std::size_t RunCache::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = k.frame * 0x9E3779B97F4A7C15ull;
  for (std::uint64_t v :
       {std::uint64_t(k.rect.x), std::uint64_t(k.rect.y), std::uint64_t(k.rect.w),
        std::uint64_t(k.rect.h), std::uint64_t(k.kind), std::uint64_t(k.quality)}) {
    h = (h ^ v) * 0x100000001B3ull;
  }
  return std::size_t(h ^ (h >> 29));
}

std::shared_ptr<const std::vector<std::uint8_t>> RunCache::take(const Key& key, Claim& claim) {
  // Must precede the lock: dropping an unfinished claim calls abandon(), which takes mu_ itself.
  claim = Claim();
  if (key.frame == 0) return nullptr;
  std::unique_lock lock(mu_);
  if (auto it = runs_.find(key); it != runs_.end()) {
    // A copy of the pointer, since the entry may leave the map during the wait.
    const std::shared_ptr<Entry> e = it->second;
    cv_.wait(lock, [&] { return e->state != Entry::kPending; });
    // A failed one is encoded again by each who wanted it, without sharing.
    if (e->state != Entry::kDone) return nullptr;
    ++hits_;
    return e->bytes;
  }
  // Age is order of arrival here, not frame number: an evicted frame asked for again becomes the
  // newest.
  if (std::find(frames_.begin(), frames_.end(), key.frame) == frames_.end()) {
    frames_.push_back(key.frame);
    while (int(frames_.size()) > maxFrames_) dropOldest();
  }
  auto e = std::make_shared<Entry>(key);
  runs_.emplace(key, e);
  claim.cache_ = this;
  claim.entry_ = std::move(e);
  return nullptr;
}

void RunCache::publish(Claim& claim, std::span<const std::uint8_t> message) {
  if (!claim) return;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(message.begin(), message.end());
  {
    std::lock_guard lock(mu_);
    Entry& e = *claim.entry_;
    e.bytes = std::move(bytes);
    e.state = Entry::kDone;
    // The run may have been evicted, or its key claimed anew, while encoding; then only its
    // waiters get the bytes.
    if (auto it = runs_.find(e.key); it != runs_.end() && it->second == claim.entry_) {
      e.counted = true;
      // With a 2500-byte budget, a third picture of 1000 makes 3000, so the oldest goes and 2000
      // remain.
      bytes_ += message.size();
      while (bytes_ > maxBytes_ && frames_.size() > 1) dropOldest();
      // One picture larger than the whole budget: those waiting have it, nobody keeps it.
      if (bytes_ > maxBytes_ && e.counted) {
        bytes_ -= message.size();
        e.counted = false;
        runs_.erase(e.key);
      }
    }
  }
  cv_.notify_all();
  // Emptied so that the claim's destructor does not mark a finished run as failed.
  claim.entry_.reset();
  claim.cache_ = nullptr;
}

void RunCache::abandon(Entry& e) {
  {
    std::lock_guard lock(mu_);
    e.state = Entry::kFailed;
    if (auto it = runs_.find(e.key); it != runs_.end() && it->second.get() == &e) runs_.erase(it);
  }
  cv_.notify_all();
}

void RunCache::dropOldest() {
  const std::uint64_t frame = frames_.front();
  frames_.pop_front();
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->first.frame != frame) {
      ++it;
      continue;
    }
    // Pending runs have null bytes and were not added to the total.
    if (it->second->counted) {
      bytes_ -= it->second->bytes->size();
      it->second->counted = false;
    }
    it = runs_.erase(it);
  }
}

std::size_t RunCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t RunCache::runs() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

}  // namespace tolvo::codec

namespace tolvo::codec {

void RunCache::clear() {
  std::lock_guard lock(mu_);
  while (!frames_.empty()) dropOldest();
  runs_.clear();
  bytes_ = 0;
}

std::uint64_t RunCache::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace tolvo::codec
