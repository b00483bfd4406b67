#include "platform/helper_desk.h"

#include <fmt/format.h>

namespace tolvo::platform {

bool logCaptureFailure(int fails, std::string_view err, std::string_view lastErr) {
  return fails == 1 || fails % 300 == 0 || err != lastErr;
}

std::string areaText(const Rect& r) {
  return fmt::format("({},{})-({},{})", r.x0, r.y0, r.x1, r.y1);
}

HelperScreen::HelperScreen(std::shared_ptr<Desk> desk, std::unique_ptr<SurfaceScreen> inner,
                           base::LoggerPtr log)
    : desk_(std::move(desk)),
      inner_(std::move(inner)),
      log_(log ? std::move(log) : base::discardLogger()) {}

base::Result<Image> HelperScreen::capture(const Rect& area) {
  return desk_->run([&] { return captureOnDesk(area); });
}

base::Result<Image> HelperScreen::captureOnDesk(const Rect& area) {
  const DesktopFollower& f = desk_->follower();
  if (f.generation() != gen_) {
    // A surface made on the previous desktop shows nothing of the new one.
    inner_->release();
    gen_ = f.generation();
    fails_ = 0;
    checked_ = false;
  }
  auto img = inner_->capture(area);
  if (!img) {
    ++fails_;
    const std::string text = img.error().text();
    if (logCaptureFailure(fails_, text, lastErr_)) {
      log_->warn("captura", {{"escritorio", f.current()},
                             {"area", areaText(area)},
                             {"fallos", fails_},
                             {"err", text}});
    }
    lastErr_ = text;
    return img;
  }
  if (fails_ > 0) {
    log_->info("captura recuperada", {{"escritorio", f.current()}, {"fallos", fails_}});
    fails_ = 0;
    lastErr_.clear();
  }
  if (!checked_) {
    checked_ = true;
    log_->info("captura",
               {{"escritorio", f.current()}, {"area", areaText(area)}, {"negra", allBlack(*img)}});
  }
  return img;
}

std::vector<Monitor> HelperScreen::monitors() {
  return desk_->run([&] { return inner_->monitors(); });
}

HelperInput::HelperInput(std::shared_ptr<Desk> desk, std::shared_ptr<Input> inner,
                         std::function<base::Status()> sas, std::function<base::Status()> lock)
    : desk_(std::move(desk)),
      inner_(std::move(inner)),
      sas_(std::move(sas)),
      lock_(std::move(lock)) {}

base::Status HelperInput::mouseMove(int x, int y) {
  return desk_->run([&] { return inner_->mouseMove(x, y); });
}
base::Status HelperInput::mouseButton(int button, bool down) {
  return desk_->run([&] { return inner_->mouseButton(button, down); });
}
base::Status HelperInput::wheel(int dx, int dy) {
  return desk_->run([&] { return inner_->wheel(dx, dy); });
}
base::Status HelperInput::key(std::string_view code, bool down) {
  return desk_->run([&] { return inner_->key(code, down); });
}
void HelperInput::releaseAll() {
  desk_->run([&] { inner_->releaseAll(); });
}
base::Status HelperInput::typeRune(char32_t ch) {
  base::Status st = base::ok();
  desk_->run([&] {
    if (Typer* t = inner_->typer()) st = t->typeRune(ch);
  });
  return st;
}

base::Status HelperInput::sas() {
  if (!sas_) return inner_->sas();
  return sas_();
}

base::Status HelperInput::lock() {
  if (!lock_) return inner_->lock();
  return lock_();
}

}  // namespace tolvo::platform
