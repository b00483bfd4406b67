#include "app/input_channel.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/json.h"

namespace tolvo::app {

namespace {

// Settings, reports and releases: a technician who only does these still times out.
constexpr std::array<std::string_view, 11> kNotActivity{"netwatch", "sysinfo",   "quality",
                                                        "privacy",  "recording", "audio",
                                                        "release",  "view",      "wallpaper",
                                                        "ack",      "formats"};
// Watching and its settings; nothing that changes the remote computer.
constexpr std::array<std::string_view, 11> kViewOnly{"netwatch",  "sysinfo", "quality",
                                                     "monitor",   "view",    "refresh",
                                                     "recording", "audio",   "release",
                                                     "ack",       "formats"};
// What competes with the person at the keyboard.
constexpr std::array<std::string_view, 8> kHeldForLocal{"mm", "md", "mu",   "mw",
                                                        "kd", "ku", "type", "chars"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view t) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

int saturate(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

base::Status moveTo(const InputTarget& t, const InputMsg& m) {
  const auto map = t.mapping ? t.mapping() : DesktopMapping{};
  const auto [x, y] = toDesktop(map, m.x, m.y);
  return t.input->mouseMove(x, y);
}

// Every injection's result goes to the target; of two steps the first failure counts.
void report(const InputTarget& t, base::Status first, base::Status second = base::ok()) {
  if (t.injectionResult) t.injectionResult(first ? second : first);
}

// Runs `f` on a thread of its own when the session offers one.
void onOwnThread(const InputTarget& t, std::function<void()> f) {
  if (t.spawn) {
    t.spawn(std::move(f));
  } else {
    f();
  }
}

using Handler = void (*)(const InputTarget&, const InputMsg&);

struct Entry {
  std::string_view t;
  Handler run;
};

const std::array<Entry, 26> kDispatch{{
    {"mm", [](const InputTarget& t, const InputMsg& m) { report(t, moveTo(t, m)); }},
    {"md",
     [](const InputTarget& t, const InputMsg& m) {
       auto moved = moveTo(t, m);
       report(t, std::move(moved), t.input->mouseButton(saturate(m.b), true));
     }},
    {"mu",
     [](const InputTarget& t, const InputMsg& m) {
       auto moved = moveTo(t, m);
       report(t, std::move(moved), t.input->mouseButton(saturate(m.b), false));
     }},
    {"mw",
     [](const InputTarget& t, const InputMsg& m) {
       report(t, t.input->wheel(saturate(m.dx), saturate(m.dy)));
     }},
    {"kd", [](const InputTarget& t, const InputMsg& m) { report(t, t.input->key(m.code, true)); }},
    {"ku",
     [](const InputTarget& t, const InputMsg& m) { report(t, t.input->key(m.code, false)); }},
    {"cad",
     [](const InputTarget& t, const InputMsg&) {
       if (auto st = t.input->sas(); !st && t.notice) t.notice(st.error().text());
     }},
    {"type",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.type) t.type(m.text);
     }},
    {"chars",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.chars) t.chars(m.text, m.code);
     }},
    {"view",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.setView) t.setView(clampViewSide(m.w), clampViewSide(m.h));
     }},
    {"clip",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.clip) t.clip(m.id, m.part, m.of, m.text);
     }},
    {"lock",
     [](const InputTarget& t, const InputMsg&) {
       if (t.lock) t.lock();
     }},
    {"audio",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.audio) t.audio(m.on);
     }},
    {"quality",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.setQuality) t.setQuality(m.q);
     }},
    {"sysinfo",
     [](const InputTarget& t, const InputMsg&) {
       if (t.sysinfo) onOwnThread(t, t.sysinfo);
     }},
    {"refresh",
     [](const InputTarget& t, const InputMsg&) {
       if (t.refresh) t.refresh();
     }},
    {"ack",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.acknowledge) t.acknowledge(m.seq);
     }},
    {"formats",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.formats) t.formats(m.want);
     }},
    {"release", [](const InputTarget& t, const InputMsg&) { t.input->releaseAll(); }},
    {"elevate",
     [](const InputTarget& t, const InputMsg&) {
       if (t.elevate) t.elevate();
     }},
    {"monitor",
     [](const InputTarget& t, const InputMsg& m) {
       // An index outside int is no monitor either; selectMonitor rejects it.
       if (t.selectMonitor) t.selectMonitor(saturate(m.i));
     }},
    {"privacy",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.privacy) t.privacy(m.block, m.black);
     }},
    {"netwatch",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.netwatch) t.netwatch(m.on);
     }},
    {"typestop",
     [](const InputTarget& t, const InputMsg&) {
       if (t.stopTyping) t.stopTyping();
     }},
    {"recording",
     [](const InputTarget& t, const InputMsg& m) {
       if (t.recording) t.recording(m.on);
     }},
    {"wallpaper",
     [](const InputTarget& t, const InputMsg& m) {
       if (!t.setPlain) return;
       auto setPlain = t.setPlain;
       const bool on = m.on;
       onOwnThread(t, [setPlain, on] { setPlain(on); });
     }},
}};

}  // namespace

base::Result<InputMsg> inputMsg(std::string_view bytes) {
  return base::decodeJson<InputMsg>(bytes, [](base::JsonReader& r, InputMsg& m) {
    r.read("t", m.t)
        .read("on", m.on)
        .read("x", m.x)
        .read("y", m.y)
        .read("b", m.b)
        .read("dx", m.dx)
        .read("dy", m.dy)
        .read("code", m.code)
        .read("i", m.i)
        .read("w", m.w)
        .read("h", m.h)
        .read("id", m.id)
        .read("part", m.part)
        .read("of", m.of)
        .read("text", m.text)
        .read("q", m.q)
        .read("block", m.block)
        .read("black", m.black)
        .read("seq", m.seq)
        .read("want", m.want);
  });
}

bool countsAsActivity(std::string_view t) {
  return !contains(kNotActivity, t);
}
bool allowedInViewOnly(std::string_view t) {
  return contains(kViewOnly, t);
}
bool heldForLocalUser(std::string_view t) {
  return contains(kHeldForLocal, t);
}

int clampViewSide(std::int64_t v) {
  return v < 1 ? 0 : int(std::min<std::int64_t>(v, kMaxViewSide));
}

void onInput(const InputTarget& target, std::string_view bytes) {
  auto msg = inputMsg(bytes);
  if (!msg) return;
  const std::string_view t = msg->t;
  if (countsAsActivity(t) && target.touch) target.touch();
  if (target.viewOnly && target.viewOnly() && !allowedInViewOnly(t)) return;
  if (heldForLocalUser(t) && target.localPriority && target.localPriority()) return;
  const auto it =
      std::find_if(kDispatch.begin(), kDispatch.end(), [t](const Entry& e) { return e.t == t; });
  if (it == kDispatch.end() || !target.input) return;
  it->run(target, *msg);
  if (heldForLocalUser(t) && target.injected) target.injected();
}

}  // namespace tolvo::app
