// What the Wine tests of the setup and enrolment windows share: finding the window of a run on
// another thread, reading and typing into its controls, and a picture for a person to look at.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tolvo::setupui::testing {

inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The window of that class once its control `lastId` exists (it is found before its children).
inline HWND findWindow(const wchar_t* cls, int lastId) {
  HWND found = nullptr;
  waitFor([&] {
    found = FindWindowW(cls, nullptr);
    return found && GetDlgItem(found, lastId);
  });
  return found && GetDlgItem(found, lastId) ? found : nullptr;
}

inline std::string text(HWND w) {
  wchar_t buf[4096] = {};
  GetWindowTextW(w, buf, 4096);
  return base::narrow(buf);
}

inline void type(HWND w, std::string_view s) {
  SendMessageW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(base::wide(s).c_str()));
}

// The screen as a BMP file in TOLVO_SHOTS (a Unix folder), for a person to look at.
inline void screenshot(const std::string& name) {
  const char* dir = std::getenv("TOLVO_SHOTS");
  if (!dir) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  const std::string path = "Z:" + std::string(dir) + "/" + name + ".bmp";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    BITMAPFILEHEADER fh{};
    const DWORD size = DWORD(w) * DWORD(h) * 4;
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + size;
    std::fwrite(&fh, sizeof fh, 1, f);
    std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f);
    std::fwrite(bits, 1, size, f);
    std::fclose(f);
  }
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

}  // namespace tolvo::setupui::testing
