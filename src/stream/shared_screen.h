// The one platform screen of a session process, shared by the main technician's peer and the
// peers of additional technicians: captures, the scaling that copies a capture out of the
// screen's own buffer, and monitor enumeration all happen one at a time under its mutex.
//
// When the platform screen knows what was drawn between captures (its change hints), each peer's
// stream registers a Viewer: the screen then collects, per viewer, what changed since that
// viewer's own last capture, so a peer updates only those parts of its frame and the encoder
// compares only there, even while other peers capture in between.
//
// Several viewers that want the same picture share its encoding: their streams tick together,
// the first one captures and the others take that capture (when it was made for the same
// tick), and each frame gets a number that is the same for two viewers exactly when their
// frames hold the same pixels, under which the encoders share their runs (codec::RunCache).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "stream/frame.h"
#include "base/error.h"
#include "codec/run_cache.h"
#include "codec/tile_classify.h"
#include "platform/platform.h"

namespace tolvo::stream {

class SharedScreen {
 public:
  // What one stream has taken from the screen. Registered for its lifetime.
  class Viewer {
   public:
    explicit Viewer(SharedScreen& screen);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // The number of this viewer's latest frame: equal numbers, equal pixels; 0 while it is
    // the only viewer (nothing to share). Read by the viewer's own thread.
    std::uint64_t frame() const { return frame_; }

   private:
    friend class SharedScreen;
    SharedScreen& s_;
    // Guarded by the screen's mutex.
    std::vector<platform::Rect> pending_;     // desktop pixels changed since this viewer's capture
    bool unknown_ = true;                     // the next capture must update everything
    bool direct_ = false;                     // its last frame was the screen's own pixels
    bool copy_ = false;                       // its last frame was a capture at its own size
    platform::Rect area_;                     // of this viewer's last capture
    int srcW_ = 0, srcH_ = 0;                 // its size before scaling
    std::vector<codec::Rect> areas_;          // scratch of one capture
    std::vector<std::pair<int, int>> bands_;  // scratch of one capture
    std::uint64_t frame_ = 0;
    const Frame* buf_ = nullptr;  // the buffer of its last capture
  };

  // Other captures wait while a frame that is the screen's own pixels is being read.
  class Lease {
   public:
    bool held() const { return lock_.owns_lock(); }
    void release() { lock_ = {}; }

   private:
    friend class SharedScreen;
    std::unique_lock<std::mutex> lock_;
  };

  // rowWorkers: threads for scaling (<= 0: logical processors, at most 8).
  explicit SharedScreen(std::shared_ptr<platform::Screen> screen, int rowWorkers = 0);

  std::vector<platform::Monitor> monitors();

  // Captures `area` and scales it to W × H into `buf` (the peer's own buffer, so the next
  // capture of another peer cannot overwrite it). Returns a view of `buf`, or the capture error.
  // With a viewer, `buf` must hold that viewer's previous frame: only what changed since is
  // updated, and `changes` (when given) receives those areas in frame pixels, or std::nullopt
  // when everything must be taken as changed. With a lease too, a viewer that is the only one
  // and wants the capture at its own size gets the screen's pixels themselves instead of `buf`,
  // valid while the lease is held (which keeps every other capture waiting); so do viewers
  // that all take the same capture at its own size, and a viewer whose frame another viewer's
  // buffer holds already gets that buffer.
  // `tick`, the start of the tick this capture is for: a capture that another viewer made for
  // that tick or a later one is taken instead of capturing again.
  using TimePoint = std::chrono::steady_clock::time_point;
  base::Result<platform::Image> captureInto(
      Frame& buf, const platform::Rect& area, int W, int H, Viewer* viewer = nullptr,
      std::optional<std::vector<codec::Rect>>* changes = nullptr, Lease* lease = nullptr,
      std::optional<TimePoint> tick = std::nullopt);

  // Viewers registered now.
  int viewers() const { return viewerCount_.load(std::memory_order_relaxed); }
  // Where the encoders of this screen's viewers share their runs.
  codec::RunCache& runs() { return runs_; }

  // False only when the screen is sure that capturing for `viewer` now would give its last
  // frame again.
  bool mayHaveChanged(Viewer& viewer);

 private:
  void note(const std::optional<std::vector<platform::Rect>>& changes);

  std::mutex mu_;
  std::shared_ptr<platform::Screen> s_;  // used under mu_
  RowWorkers rows_;                      // used under mu_
  std::vector<Viewer*> viewers_;         // guarded by mu_
  std::atomic<int> viewerCount_{0};      // viewers_.size()

  // The latest capture, for viewers of the same tick. Guarded by mu_.
  std::optional<platform::Image> last_;  // the screen's pixels, valid until its next capture
  platform::Rect lastArea_;
  const Viewer* lastBy_ = nullptr;
  std::optional<TimePoint> lastTick_;
  // Captures since which the pixels may have changed; frames of one generation, area and size
  // are the same picture. Guarded by mu_.
  std::uint64_t generation_ = 0;
  struct Numbered {
    platform::Rect area;
    int w, h;
    std::uint64_t frame;
  };
  std::vector<Numbered> numbered_;  // of the current generation
  std::uint64_t nextFrame_ = 1;
  codec::RunCache runs_;
};

}  // namespace tolvo::stream
