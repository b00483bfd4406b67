#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "clip/clipboard.h"

namespace tolvo::clip {
namespace {

using namespace std::chrono_literals;

// What the clipboard holds as CF_UNICODETEXT, read by hand: every unit the block holds.
std::u16string rawText() {
  std::u16string out;
  if (!OpenClipboard(nullptr)) return u"<cerrado>";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
      out.assign(p, GlobalSize(h) / sizeof(char16_t));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  // The block may be larger than asked for; the text ends at its terminating NUL pair's end.
  while (!out.empty() && out.back() == u'\0') out.pop_back();
  return out;
}

// Puts one block of `format` on the clipboard, as another program would.
void putRaw(UINT format, const void* data, SIZE_T size) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
  ASSERT_TRUE(h);
  std::memcpy(GlobalLock(h), data, size);
  GlobalUnlock(h);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  ASSERT_TRUE(SetClipboardData(format, h));
  CloseClipboard();
}

TEST(WinClipboard, LineBreaksAndNulOnTheWayInAndOut) {
  auto board = makeWinClipboard();
  struct Case {
    std::string text;
    std::u16string stored;
    std::string readBack;
  } cases[] = {
      {"uno\ndos", u"uno\r\ndos", "uno\ndos"},
      {"uno\r\ndos\n", u"uno\r\ndos\r\n", "uno\ndos\n"},
      {std::string("a\0b", 3), u"ab", "ab"},
      {"€ y \xF0\x9F\x98\x80", u"€ y \U0001F600", "€ y \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const auto before = board->seq();
    ASSERT_TRUE(board->setText(c.text));
    EXPECT_NE(board->seq(), before);
    EXPECT_EQ(rawText(), c.stored);
    auto got = board->text();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.readBack);
  }
}

TEST(WinClipboard, ReadsUpToAnEmbeddedNulAndAPictureAsNoText) {
  auto board = makeWinClipboard();
  const char16_t withNul[] = u"uno\0dos";
  putRaw(CF_UNICODETEXT, withNul, sizeof withNul);
  auto got = board->text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "uno");

  // A 1x1 device-independent bitmap and nothing else.
  struct {
    BITMAPINFOHEADER h;
    DWORD pixel;
  } dib{};
  dib.h.biSize = sizeof(BITMAPINFOHEADER);
  dib.h.biWidth = 1;
  dib.h.biHeight = 1;
  dib.h.biPlanes = 1;
  dib.h.biBitCount = 32;
  dib.h.biCompression = BI_RGB;
  putRaw(CF_DIB, &dib, sizeof dib);
  got = board->text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "");
}

TEST(WinClipboard, WaitsForAShortHoldAndGivesUpOnALongOne) {
  auto board = makeWinClipboard();
  auto hold = [](std::chrono::milliseconds d, std::promise<void>& opened) {
    // Another program holds the clipboard through a window of its own.
    return std::thread([d, &opened] {
      HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
      bool ok = w && OpenClipboard(w);
      opened.set_value();
      std::this_thread::sleep_for(d);
      if (ok) CloseClipboard();
      if (w) DestroyWindow(w);
    });
  };
  {
    std::promise<void> opened;
    auto t = hold(300ms, opened);
    opened.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(board->setText("tras la espera"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms) << "it did not wait for the holder";
    t.join();
    EXPECT_EQ(board->text().value_or("?"), "tras la espera");
  }
  {
    std::promise<void> opened;
    auto t = hold(2000ms, opened);
    opened.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = board->setText("no entra");
    const auto took = std::chrono::steady_clock::now() - t0;
    t.join();
    ASSERT_FALSE(st) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                     << " ms";
    EXPECT_EQ(st.error().text(), "el portapapeles está ocupado por otro programa");
    EXPECT_GE(took, 800ms);
    EXPECT_EQ(board->text().value_or("?"), "tras la espera") << "nothing changed";
  }
}

}  // namespace
}  // namespace tolvo::clip
