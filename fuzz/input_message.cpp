// An "input" channel message from a technician, handled against a recording input: a
// view-only technician changes nothing, the person at the keyboard keeps priority, and the
// viewer size stays within its bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/input_channel.h"
#include "check.h"

using namespace tolvo;

namespace {

struct RecordingInput : platform::Input {
  int injections = 0;
  base::Status mouseMove(int, int) override { return count(); }
  base::Status mouseButton(int, bool) override { return count(); }
  base::Status wheel(int, int) override { return count(); }
  base::Status key(std::string_view, bool) override { return count(); }
  void releaseAll() override {}
  base::Status sas() override { return count(); }
  base::Status lock() override { return count(); }
  base::Status count() {
    ++injections;
    return injections % 3 ? base::ok() : base::fail("rechazado");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const bool viewOnly = fdp.ConsumeBool();
  const bool localFirst = fdp.ConsumeBool();
  app::DesktopMapping map;
  map.originX = fdp.ConsumeIntegralInRange(-100000, 100000);
  map.originY = fdp.ConsumeIntegralInRange(-100000, 100000);
  map.scaleX = fdp.ConsumeFloatingPointInRange(0.0, 16.0);
  map.scaleY = fdp.ConsumeFloatingPointInRange(0.0, 16.0);
  const std::string msg = fdp.ConsumeRemainingBytesAsString();

  auto input = std::make_shared<RecordingInput>();
  int changes = 0, spawned = 0;
  app::InputTarget t;
  t.input = input;
  t.viewOnly = [&] { return viewOnly; };
  t.localPriority = [&] { return localFirst; };
  t.mapping = [&] { return map; };
  t.spawn = [&](std::function<void()> f) {
    ++spawned;
    f();
  };
  t.setView = [&](int w, int h) {
    FUZZ_CHECK(w >= 0 && w <= app::kMaxViewSide && h >= 0 && h <= app::kMaxViewSide);
  };
  t.type = [&](const std::string&) { ++changes; };
  t.chars = [&](const std::string&, const std::string&) { ++changes; };
  t.clip = [&](std::int64_t, std::int64_t, std::int64_t, const std::string&) { ++changes; };
  t.lock = [&] { ++changes; };
  t.elevate = [&] { ++changes; };
  t.privacy = [&](bool, bool) { ++changes; };
  t.setPlain = [&](bool) { ++changes; };
  t.stopTyping = [&] {};
  t.selectMonitor = [](int) {};
  t.setQuality = [](std::string_view) {};
  t.refresh = [] {};
  t.recording = [](bool) {};
  t.audio = [](bool) {};
  t.netwatch = [](bool) {};
  t.sysinfo = [] {};
  t.touch = [] {};
  t.notice = [](const std::string&) {};
  t.injected = [] {};
  t.injectionResult = [](const base::Status&) {};

  app::onInput(t, msg);

  auto decoded = app::inputMsg(msg);
  if (!decoded) FUZZ_CHECK(input->injections == 0 && changes == 0);
  if (viewOnly) FUZZ_CHECK(input->injections == 0 && changes == 0);
  if (localFirst && decoded && app::heldForLocalUser(decoded->t)) {
    FUZZ_CHECK(input->injections == 0 && changes == 0);
  }
  return 0;
}
