#include "platform/desk_win.h"

#include "platform/win_handle_win.h"

namespace tolvo::platform {
namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

class WinDesktop final : public DesktopHandle {
 public:
  explicit WinDesktop(HDESK h) : h_(h) {}
  std::string name() const override { return desktopName(h_.get()); }
  HDESK get() const { return h_.get(); }

 private:
  win::Desktop h_;
};

class WinDesktops final : public DesktopSystem {
 public:
  std::unique_ptr<DesktopHandle> openInput() override {
    HDESK h = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (!h) return nullptr;
    return std::make_unique<WinDesktop>(h);
  }
  bool attach(DesktopHandle& d) override {
    return ::SetThreadDesktop(static_cast<WinDesktop&>(d).get()) != FALSE;
  }
};

}  // namespace

std::string desktopName(HDESK desk) {
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(desk, UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &needed)) {
    return {};
  }
  return utf8(name);
}

std::unique_ptr<DesktopSystem> winDesktops() {
  return std::make_unique<WinDesktops>();
}

std::shared_ptr<Desk> newDeskThread(base::LoggerPtr log) {
  return std::make_shared<Desk>(winDesktops(), std::move(log));
}

}  // namespace tolvo::platform
