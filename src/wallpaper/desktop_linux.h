// What the Linux wallpaper settings share: running the desktop's tools, the X screen's size and
// the X root window's own setting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {

struct Ran {
  int exit = -1;    // -1: it could not start, was stopped or did not exit by itself
  std::string out;  // its standard output, trailing line ends removed
};

// Runs a program found on PATH with these arguments (no shell), its standard error discarded,
// for at most 2 s.
Ran run(const std::vector<std::string>& argv);

// The X screen's size ({0, 0} without a display).
Size rootSize();

// The X root window's background and _XROOTPMAP_ID.
std::unique_ptr<Desktop> rootDesktop();

}  // namespace tolvo::wallpaper
