// The technician's messages on the "input" data channel: mouse, keyboard and commands, one JSON
// object keyed by "t" per message. onInput filters each message (view-only sessions, local-user
// priority, activity), maps picture coordinates to the desktop and hands the message to the
// platform input or to the part of the session that owns the command.
//
// The session fills an InputTarget per peer; a handler left empty means its feature is absent
// and the message is dropped like an unknown type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "stream/monitors.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tolvo::app {

// One input message. Absent members read as zero, false or empty; unknown ones are ignored.
// Integers are read as 64-bit and narrowed with saturation where the platform takes an int.
struct InputMsg {
  std::string t;                          // the type
  bool on = false;                        // "audio", "netwatch", "recording", "wallpaper"
  std::int64_t x = 0, y = 0;              // picture pixels ("mm", "md", "mu")
  std::int64_t b = 0;                     // 0 left, 1 middle, 2 right ("md", "mu")
  std::int64_t dx = 0, dy = 0;            // wheel ("mw")
  std::string code;                       // W3C key code ("kd", "ku", "chars")
  std::int64_t i = 0;                     // monitor index ("monitor")
  std::int64_t w = 0, h = 0;              // viewer size ("view")
  std::int64_t id = 0, part = 0, of = 0;  // clipboard transfer ("clip")
  std::string text;                       // "type", "chars", "clip"
  std::string q;                          // quality mode ("quality")
  bool block = false, black = false;      // "privacy"
  std::int64_t seq = 0;                   // the last frame the viewer drew ("ack")
  std::vector<std::string> want;          // screen formats the viewer can decode ("formats")
};

// Decodes one message; an error when it is not a JSON object or a member has the wrong type.
base::Result<InputMsg> inputMsg(std::string_view bytes);

// The filter's type sets.
bool countsAsActivity(std::string_view t);
bool allowedInViewOnly(std::string_view t);
bool heldForLocalUser(std::string_view t);

// How the last frame sent maps back to the desktop (the stream records it in its
// MonitorSelection), and a picture pixel mapped with it.
using DesktopMapping = stream::FrameMapping;
using stream::toDesktop;

inline constexpr int kMaxViewSide = 16384;
// A viewer side as the stream takes it: 0 (unknown) below 1, at most 16384.
int clampViewSide(std::int64_t v);

// What onInput reaches of its peer and App.
struct InputTarget {
  std::shared_ptr<platform::Input> input;   // the platform's (always present)
  std::function<bool()> viewOnly;           // the App's flag; empty: false
  std::function<void()> touch;              // technician activity now
  std::function<bool()> localPriority;      // LocalPriority::refresh; empty: never
  std::function<DesktopMapping()> mapping;  // the last frame's; empty: identity
  std::function<void(const std::string&)> notice;
  // Runs long commands ("sysinfo", "wallpaper") on a thread of their own; empty: inline.
  std::function<void(std::function<void()>)> spawn;

  // Stream and monitors.
  std::function<void(std::string_view mode)> setQuality;
  std::function<void(int i)> selectMonitor;
  std::function<void()> refresh;              // the next frame is a full frame
  std::function<void(std::int64_t seq)> acknowledge;  // the viewer drew frame `seq`
  std::function<void(const std::vector<std::string>& want)> formats;  // answers what it grants
  std::function<void(int w, int h)> setView;  // already clamped
  std::function<void(bool on)> setPlain;
  // Input was just injected: the stream watches closely for what it draws.
  std::function<void()> injected;
  // The result of each pointer and key injection (a failure: the system did not take it).
  std::function<void(const base::Status&)> injectionResult;

  // The session loop: administrator mode (event 6 with this peer), lock (event 9).
  std::function<void()> elevate;
  std::function<void()> lock;

  // Side features.
  std::function<void()> stopTyping;  // the main App's typing stop flag
  std::function<void(bool on)> recording;
  std::function<void(std::int64_t id, std::int64_t part, std::int64_t of, const std::string& text)>
      clip;
  std::function<void(const std::string& text)> type;
  std::function<void(const std::string& text, const std::string& code)> chars;
  std::function<void(bool on)> audio;
  std::function<void(bool block, bool black)> privacy;
  std::function<void()> sysinfo;  // collects and sends {"t":"sysinfo",...}; run through spawn
  std::function<void(bool on)> netwatch;
};

// Handles one message of the "input" channel. Malformed messages, unknown types and filtered
// messages are dropped without reply.
void onInput(const InputTarget& target, std::string_view bytes);

}  // namespace tolvo::app
