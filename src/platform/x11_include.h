// Every X11 header the Linux layer uses, included once and in one place: Xlib defines `Status`
// as a macro, which would turn base::Status into nonsense. All X headers come first, then the
// macro goes; code after this header writes the X type as `int`.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#undef Status
