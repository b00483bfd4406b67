// The Windows clipboard as plain Unicode text. Every call opens and closes the clipboard by
// itself; another program may hold it for a moment, so opening is retried for about a second.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "clip/clip_share.h"
#include "clip/clipboard.h"

namespace tolvo::clip {
namespace {

constexpr int kOpenTries = 50;
constexpr DWORD kOpenPauseMs = 20;
constexpr SIZE_T kMaxReadUnits = 2'097'152;  // 4 MiB of UTF-16

constexpr const char* kBusy = "el portapapeles está ocupado por otro programa";
constexpr const char* kUnreadable = "no se puede leer el portapapeles";
constexpr const char* kNoMemory = "sin memoria para el portapapeles";
constexpr const char* kRefused = "Windows no ha aceptado el texto en el portapapeles";

base::Status openClipboard() {
  for (int i = 0; i < kOpenTries; ++i) {
    if (OpenClipboard(nullptr)) return base::ok();
    Sleep(kOpenPauseMs);
  }
  return base::fail(kBusy);
}

struct Closer {
  ~Closer() { CloseClipboard(); }
};

class WinClipboard final : public platform::Clipboard {
 public:
  std::uint32_t seq() override { return GetClipboardSequenceNumber(); }

  base::Result<std::string> text() override {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
    if (auto st = openClipboard(); !st) return std::unexpected(st.error());
    Closer closer;
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    if (!h) return std::string();
    const auto* p = static_cast<const char16_t*>(GlobalLock(h));
    if (!p) return base::fail(kUnreadable);
    const SIZE_T units = std::min<SIZE_T>(GlobalSize(h) / sizeof(char16_t), kMaxReadUnits);
    const char16_t* end = std::find(p, p + units, u'\0');
    std::string out = toLineFeeds(base::toUtf8(std::u16string_view(p, end - p)));
    GlobalUnlock(h);
    return out;
  }

  base::Status setText(std::string_view text) override {
    const std::u16string wide = base::toUtf16(withoutNul(toCrLf(text)));
    const SIZE_T bytes = (wide.size() + 1) * sizeof(char16_t);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!h) return base::fail(kNoMemory);
    void* p = GlobalLock(h);
    if (!p) {
      GlobalFree(h);
      return base::fail(kNoMemory);
    }
    std::memcpy(p, wide.c_str(), bytes);
    GlobalUnlock(h);
    if (auto st = openClipboard(); !st) {
      GlobalFree(h);
      return st;
    }
    Closer closer;
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, h)) {
      GlobalFree(h);
      return base::fail(kRefused);
    }
    // The system owns the block from here on.
    return base::ok();
  }
};

}  // namespace

std::shared_ptr<platform::Clipboard> makeWinClipboard() {
  return std::make_shared<WinClipboard>();
}

}  // namespace tolvo::clip
