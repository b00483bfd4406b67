#include "platform/input_win.h"

#include "keymap/keymap.h"
#include "platform/screen_win.h"

namespace tolvo::platform {

UINT sendInputToSystem(std::span<INPUT> inputs) {
  return ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

WinInput::WinInput(base::LoggerPtr log, SendInputFn send, std::function<base::Status()> sas,
                   std::function<base::Status()> lock)
    : log_(log ? std::move(log) : base::discardLogger()),
      send_(send ? std::move(send) : SendInputFn(sendInputToSystem)),
      sas_(std::move(sas)),
      lock_(std::move(lock)) {}

base::Status WinInput::send(INPUT& in) {
  // One record per call: a rejected record (the secure desktop refuses injection from a
  // process outside it) must not take the ones after it along.
  const UINT n = send_(std::span<INPUT>(&in, 1));
  if (n == 0) {
    const auto err = static_cast<int>(::GetLastError());
    // Only the first failure of a run is worth a line; a blocked desktop refuses every event.
    if (!failing_.exchange(true)) log_->warn("SendInput falló", {{"err", err}});
    return base::fail("Windows no ha aceptado la entrada simulada (error " + std::to_string(err) +
                      ")");
  }
  failing_.store(false);
  return base::ok();
}

base::Status WinInput::sendMouse(DWORD flags, LONG dx, LONG dy, DWORD data) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return send(in);
}

namespace {

HKL foregroundLayout() {
  const HWND fg = ::GetForegroundWindow();
  return ::GetKeyboardLayout(fg ? ::GetWindowThreadProcessId(fg, nullptr) : 0);
}

// Windows ignores the virtual key of a scan-code event and derives it from the scan code in the
// focused thread's layout. Some Windows implementations (Wine) take the virtual key as given, so
// the same derivation is done here; it changes nothing where the field is ignored.
WORD virtualKeyFor(WORD scan, DWORD flags) {
  if (!(flags & KEYEVENTF_SCANCODE)) return 0;
  const UINT code = (flags & KEYEVENTF_EXTENDEDKEY) ? (0xE000u | scan) : scan;
  return static_cast<WORD>(::MapVirtualKeyExW(code, MAPVK_VSC_TO_VK_EX, foregroundLayout()));
}

}  // namespace

base::Status WinInput::sendKey(WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = virtualKeyFor(scan, flags);
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return send(in);
}

base::Status WinInput::mouseMove(int x, int y) {
  const auto p = absoluteMouse(x, y, virtualScreen());
  if (!p) return base::ok();
  return sendMouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE, p->x, p->y,
                   0);
}

base::Status WinInput::mouseButton(int button, bool down) {
  const std::uint32_t flags = mouseButtonFlags(button, down);
  if (flags == 0) return base::ok();
  held_.button(button, down);
  return sendMouse(flags, 0, 0, 0);
}

base::Status WinInput::wheel(int dx, int dy) {
  // The wheel data is a signed amount carried in an unsigned field.
  base::Status st = base::ok();
  if (dy != 0) st = sendMouse(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-dy));
  if (dx != 0) {
    auto h = sendMouse(MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(dx));
    if (st) st = std::move(h);
  }
  return st;
}

base::Status WinInput::key(std::string_view code, bool down) {
  const auto k = keymap::find(code);
  if (!k) return base::ok();
  held_.key(code, down);
  DWORD flags = KEYEVENTF_SCANCODE;
  if (k->extended) flags |= KEYEVENTF_EXTENDEDKEY;
  if (!down) flags |= KEYEVENTF_KEYUP;
  return sendKey(k->scan, flags);
}

void WinInput::releaseAll() {
  const auto taken = held_.takeAll();
  for (const std::string& code : taken.keys) (void)key(code, false);
  for (int b : taken.buttons) (void)mouseButton(b, false);
}

base::Status WinInput::sas() {
  if (!sas_) return base::fail("Ctrl+Alt+Supr no está disponible");
  return sas_();
}

base::Status WinInput::lock() {
  if (!lock_) return base::fail("no se puede bloquear el equipo");
  return lock_();
}

std::optional<LayoutKey> layoutKeyFor(char16_t ch) {
  const HKL layout = foregroundLayout();
  const SHORT vks = ::VkKeyScanExW(static_cast<WCHAR>(ch), layout);
  // -1 in both bytes: the layout has no key for it.
  if ((vks & 0xFF) == 0xFF && ((vks >> 8) & 0xFF) == 0xFF) return std::nullopt;
  const UINT vk = static_cast<UINT>(vks & 0xFF);
  const UINT scan = ::MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout);
  if (scan == 0) return std::nullopt;
  return LayoutKey{static_cast<std::uint16_t>(scan),
                   static_cast<std::uint8_t>((static_cast<unsigned>(vks) >> 8) & 0xFF)};
}

namespace {

bool isLetter(char32_t ch) {
  if (ch >= 0x10000) return false;
  const WCHAR w = static_cast<WCHAR>(ch);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE1, &w, 1, &type)) return false;
  return (type & C1_ALPHA) != 0;
}

}  // namespace

base::Status WinInput::typeRune(char32_t ch) {
  std::optional<LayoutKey> k;
  bool caps = false;
  bool letter = false;
  if (ch < 0x10000 && ch != U'\t' && ch != U'\n' && ch != U'\r') {
    k = layoutKeyFor(static_cast<char16_t>(ch));
    if (k) {
      caps = (::GetKeyState(VK_CAPITAL) & 1) != 0;
      letter = isLetter(ch);
    }
  }
  // Every stroke is sent, so that no key is left down after one refused; the first refusal says why.
  base::Status result = base::ok();
  for (const Stroke& s : typeStrokes(ch, k, caps, letter)) {
    const DWORD kind = s.unicode ? KEYEVENTF_UNICODE : KEYEVENTF_SCANCODE;
    auto st = sendKey(s.code, kind | (s.up ? KEYEVENTF_KEYUP : 0));
    if (!st && result) result = st;
  }
  return result;
}

}  // namespace tolvo::platform
