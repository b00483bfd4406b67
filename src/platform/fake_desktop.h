// Desktops for tests of the desktop-following rules, switched by name.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desk_follow.h"

namespace tolvo::platform::testing {

// Desktops that tests switch by name; counts the handles still open and the attach calls.
struct FakeDesktops {
  std::mutex mu;
  std::optional<std::string> input = "Default";  // nullopt: cannot be opened
  bool attachWorks = true;
  std::atomic<int> open{0};
  std::string attachedTo;

  void set(std::optional<std::string> name) {
    std::lock_guard lk(mu);
    input = std::move(name);
  }
};

class FakeHandle final : public DesktopHandle {
 public:
  FakeHandle(FakeDesktops& d, std::string name) : d_(d), name_(std::move(name)) { ++d_.open; }
  ~FakeHandle() override { --d_.open; }
  std::string name() const override { return name_; }

 private:
  FakeDesktops& d_;
  std::string name_;
};

class FakeSystem final : public DesktopSystem {
 public:
  explicit FakeSystem(FakeDesktops& d) : d_(d) {}
  std::unique_ptr<DesktopHandle> openInput() override {
    std::lock_guard lk(d_.mu);
    if (!d_.input) return nullptr;
    return std::make_unique<FakeHandle>(d_, *d_.input);
  }
  bool attach(DesktopHandle& h) override {
    std::lock_guard lk(d_.mu);
    if (!d_.attachWorks) return false;
    d_.attachedTo = h.name();
    return true;
  }

 private:
  FakeDesktops& d_;
};

}  // namespace tolvo::platform::testing
