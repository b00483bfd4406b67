// Small Win32 helpers the setup and enrolment windows share: their fixed-size fonts, child
// controls, texts and the window class.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tolvo::setupui::win {

// A font of `px` pixels of character height in the program's own face (the embedded one when it
// could be registered), weight 400 or 600. Not scaled for the DPI: these windows have fixed sizes.
HFONT font(int px, bool semibold);

HWND child(HWND parent, const wchar_t* cls, std::string_view text, DWORD style, DWORD ex, int x,
           int y, int w, int h, int id, HFONT font);
void setText(HWND w, std::string_view text);
std::string text(HWND w);

// Registers the class once per process: arrow cursor, button-face background, icon 2.
void registerClass(const wchar_t* name, WNDPROC proc);

// A top-level window of that outer size centred on the primary screen.
HWND centredWindow(const wchar_t* cls, std::string_view title, DWORD style, DWORD ex, int w, int h);

// Runs the loop with dialog-keyboard handling for `dialog` until the quit message.
void loop(HWND dialog);

// What every one of these windows answers alike: Cancel and the close box destroy it, and its
// end ends the loop. True when `msg` was one of those and has been handled.
bool closingMessage(HWND hwnd, UINT msg, WPARAM wp);

}  // namespace tolvo::setupui::win
