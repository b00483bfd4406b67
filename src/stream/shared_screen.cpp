#include "stream/shared_screen.h"

#include <algorithm>
#include <cstring>

namespace tolvo::stream {

namespace {

// Beyond this many separate areas a viewer keeps their bounding box instead.
constexpr std::size_t kMaxAreas = 64;

void addArea(std::vector<platform::Rect>& list, const platform::Rect& r) {
  if (r.empty()) return;
  if (list.size() >= kMaxAreas) {
    platform::Rect all = r;
    for (const auto& p : list) all = all.unite(p);
    list.assign(1, all);
    return;
  }
  list.push_back(r);
}

// Output pixels whose box may hold a source pixel of [a, b), for a side of n source and m output
// pixels: one pixel of margin on each side covers the rounding of the box borders.
std::pair<int, int> outputSpan(int a, int b, int n, int m) {
  const int lo = int(std::int64_t(a) * m / n) - 1;
  const int hi = int((std::int64_t(b) * m + n - 1) / n) + 1;
  return {std::clamp(lo, 0, m), std::clamp(hi, 0, m)};
}

// The changed desktop areas inside `area` as frame pixels: the same when the frame is the
// capture itself, else every output pixel whose box may hold one of them.
void frameAreas(const std::vector<platform::Rect>& changed, const platform::Rect& area, int srcW,
                int srcH, int outW, int outH, bool copy, std::vector<codec::Rect>& out) {
  out.clear();
  for (const auto& d : changed) {
    platform::Rect r = d.intersect(area);
    if (r.empty()) continue;
    r = {r.x0 - area.x0, r.y0 - area.y0, r.x1 - area.x0, r.y1 - area.y0};
    if (copy) {
      out.push_back({r.x0, r.y0, r.width(), r.height()});
      continue;
    }
    const auto [x0, x1] = outputSpan(r.x0, r.x1, srcW, outW);
    const auto [y0, y1] = outputSpan(r.y0, r.y1, srcH, outH);
    if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0});
  }
}

}  // namespace

SharedScreen::Viewer::Viewer(SharedScreen& screen) : s_(screen) {
  std::lock_guard lock(s_.mu_);
  s_.viewers_.push_back(this);
  s_.viewerCount_ = int(s_.viewers_.size());
}

SharedScreen::Viewer::~Viewer() {
  std::lock_guard lock(s_.mu_);
  std::erase(s_.viewers_, this);
  s_.viewerCount_ = int(s_.viewers_.size());
  if (s_.lastBy_ == this) s_.lastBy_ = nullptr;
  // Nobody left to share with: keep nothing.
  if (s_.viewers_.size() <= 1) s_.runs_.clear();
}

SharedScreen::SharedScreen(std::shared_ptr<platform::Screen> screen, int rowWorkers)
    : s_(std::move(screen)), rows_(rowWorkers) {}

std::vector<platform::Monitor> SharedScreen::monitors() {
  std::lock_guard lock(mu_);
  return s_->monitors();
}

void SharedScreen::note(const std::optional<std::vector<platform::Rect>>& changes) {
  for (Viewer* v : viewers_) {
    if (!changes) {
      v->unknown_ = true;
      v->pending_.clear();
      continue;
    }
    if (v->unknown_) continue;
    for (const auto& r : *changes) addArea(v->pending_, r);
  }
}

bool SharedScreen::mayHaveChanged(Viewer& v) {
  std::lock_guard lock(mu_);
  if (v.unknown_) return true;
  for (const auto& r : v.pending_) {
    if (!r.intersect(v.area_).empty()) return true;
  }
  platform::ChangeHints* hints = s_->changeHints();
  if (!hints) return true;
  const auto pending = hints->pending();
  return !pending || *pending;
}

base::Result<platform::Image> SharedScreen::captureInto(
    Frame& buf, const platform::Rect& area, int W, int H, Viewer* v,
    std::optional<std::vector<codec::Rect>>* changes, Lease* lease, std::optional<TimePoint> tick) {
  std::unique_lock lock(mu_);
  platform::ChangeHints* hints = s_->changeHints();
  // Another viewer's capture for this tick is as new as one taken now would be.
  const bool reuse = tick && last_ && lastBy_ != v && lastTick_ && *lastTick_ >= *tick &&
                     lastArea_ == area && viewers_.size() > 1;
  // Any order: what is scaled or copied here comes out RGBA, and a frame read in place goes to
  // an encoder that takes either.
  base::Result<platform::Image> img = reuse ? *last_ : s_->captureAnyOrder(area);
  if (!img) {
    // The screen may have rebuilt its surface; nobody can trust the old frames now.
    note(std::nullopt);
    last_.reset();
    ++generation_;
    numbered_.clear();
    return std::unexpected(std::move(img.error()));
  }
  if (!reuse) {
    const auto changed = hints ? hints->lastChanges() : std::nullopt;
    note(changed);
    // The same pixels as the capture before only when the screen says nothing was drawn.
    const bool same = changed && changed->empty() && last_ && lastArea_ == area &&
                      last_->w == img->w && last_->h == img->h;
    if (!same) {
      ++generation_;
      numbered_.clear();
    }
    last_ = *img;
    lastArea_ = area;
    lastBy_ = v;
    lastTick_ = tick;
  }

  const bool copy = W >= img->w && H >= img->h;
  const int outW = copy ? img->w : std::max(1, W);
  const int outH = copy ? img->h : std::max(1, H);
  // What changed since this viewer's last frame is known when that frame came from the same
  // pixels: the same area, not clipped by the desktop.
  const bool known = v && !v->unknown_ && v->area_ == area && v->srcW_ == img->w &&
                     v->srcH_ == img->h && img->w == area.width() && img->h == area.height();
  // The viewer's scratch: a frame of an unchanged size allocates nothing here.
  std::vector<codec::Rect> none;
  std::vector<codec::Rect>& areas = v ? v->areas_ : none;
  areas.clear();
  if (known) frameAreas(v->pending_, area, img->w, img->h, outW, outH, copy, areas);
  // A lone viewer that takes the capture at its own size reads the screen's pixels where they
  // are, keeping other captures out until it is done: copying a whole frame out of memory that
  // the conversion just wrote on other cores costs as much as the conversion. So do viewers
  // that all take the same capture at its own size: the others wait for this one's frame,
  // then take its capture and most of its encoded runs.
  auto alike = [&](const Viewer* w) {
    return w == v || (w->copy_ && w->area_ == area && w->srcW_ == img->w && w->srcH_ == img->h);
  };
  const bool direct = lease && v && copy &&
                      (viewers_.size() == 1 || reuse ||
                       (tick && std::all_of(viewers_.begin(), viewers_.end(), alike)));
  const bool bufHolds = known && !v->direct_ && buf.width() == outW && buf.height() == outH;

  std::uint64_t number = 0;
  if (v && viewers_.size() > 1) {
    auto it = std::find_if(numbered_.begin(), numbered_.end(), [&](const Numbered& n) {
      return n.area == area && n.w == outW && n.h == outH;
    });
    if (it == numbered_.end()) {
      it = numbered_.insert(numbered_.end(), {area, outW, outH, nextFrame_++});
    }
    number = it->frame;
  }
  // The same frame scaled already by another viewer: read from its buffer, which it changes
  // only in here, while the lease keeps it from doing so.
  const Frame* made = nullptr;
  if (lease && number != 0 && !direct) {
    for (const Viewer* w : viewers_) {
      if (w != v && w->frame_ == number && w->buf_ && !w->direct_ && w->buf_->width() == outW &&
          w->buf_->height() == outH) {
        made = w->buf_;
        break;
      }
    }
  }

  if (!direct && !made) {
    std::int64_t pixels = 0;
    for (const auto& r : areas) pixels += std::int64_t(r.w) * r.h;
    // Past half the frame the row workers doing it all are quicker than one thread doing parts.
    if (!bufHolds || pixels * 2 > std::int64_t(outW) * outH) {
      scaleFrame(buf, *img, W, H, rows_);
    } else if (copy) {
      for (const auto& r : areas) {
        for (int y = r.y; y < r.y + r.h; ++y) {
          copyRgba(buf.row(y) + std::size_t(r.x) * 4, *img, r.x, y, r.w);
        }
      }
    } else {
      // Scaling works on whole output rows: each band of touched rows once.
      auto& bands = v->bands_;
      bands.clear();
      for (const auto& r : areas) bands.emplace_back(r.y, r.y + r.h);
      std::sort(bands.begin(), bands.end());
      for (std::size_t i = 0; i < bands.size();) {
        auto [b, e] = bands[i];
        std::size_t j = i + 1;
        while (j < bands.size() && bands[j].first <= e) e = std::max(e, bands[j++].second);
        scaleFrame(buf, *img, W, H, rows_, b, e);
        i = j;
      }
    }
  }
  if (changes && known) {
    if (!*changes) changes->emplace();
    (*changes)->assign(areas.begin(), areas.end());
  } else if (changes) {
    changes->reset();
  }
  if (v) {
    v->pending_.clear();
    v->unknown_ = !hints;
    // Its buffer holds its frame unless it read the frame elsewhere.
    v->direct_ = direct || made;
    v->copy_ = copy;
    v->area_ = area;
    v->srcW_ = img->w;
    v->srcH_ = img->h;
    v->frame_ = number;
    v->buf_ = &buf;
  }
  if (direct) {
    lease->lock_ = std::move(lock);
    return *img;
  }
  if (made) {
    lease->lock_ = std::move(lock);
    return made->image();
  }
  return buf.image();
}

}  // namespace tolvo::stream
