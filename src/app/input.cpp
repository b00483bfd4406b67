// The technician's messages on the "input" channel: the filters every message passes, and the
// commands the engine handles itself. Mouse, keyboard, typing, clipboard and the other side
// features reach Env::input (unknown types are dropped there or, without it, here).
#include <set>

#include "app/session.h"

namespace tolvo::app {

namespace {
const std::set<std::string, std::less<>> kNotActivity{"netwatch", "sysinfo",   "quality",
                                                      "privacy",  "recording", "audio",
                                                      "release",  "view",      "wallpaper"};
const std::set<std::string, std::less<>> kViewOnlyAllowed{"netwatch",  "sysinfo", "quality",
                                                          "monitor",   "view",    "refresh",
                                                          "recording", "audio",   "release"};
const std::set<std::string, std::less<>> kHeldForLocalUser{"mm", "md", "mu",   "mw",
                                                           "kd", "ku", "type", "chars"};
}  // namespace

void Peer::onInput(const std::string& bytes) {
  auto parsed = base::parseJson(bytes);
  if (!parsed || !parsed->is_object()) return;
  auto t = base::getString(*parsed, "t");
  if (!t) return;
  if (!kNotActivity.contains(*t)) touch();
  if (a.viewOnly && !kViewOnlyAllowed.contains(*t)) return;
  if (kHeldForLocalUser.contains(*t) && refreshLocal()) return;

  if (*t == "elevate") {
    a.postFromEngine(Event{.kind = kElevate, .peer = shared_from_this()});
  } else if (*t == "lock") {
    a.postFromEngine(Event{.kind = kLock});
  } else if (*t == "recording") {
    auto on = base::getBool(*parsed, "on");
    if (on) a.recordingNotice(*on);
  } else if (*t == "release") {
    a.p.input->releaseAll();
  } else if (*t == "refresh") {
    refresh = true;
  } else if (*t == "typestop") {
    a.mainApp().typing.stop = true;
  } else if (*t == "cad") {
    if (auto st = a.p.input->sas(); !st) notice(st.error().text());
  } else if (a.env.input) {
    a.env.input(shared_from_this(), *parsed);
  }
}

}  // namespace tolvo::app
