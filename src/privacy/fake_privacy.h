// A privacy service that records what it is asked and fails on request.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tolvo::privacy {

class FakePrivacy final : public platform::Privacy {
 public:
  base::Status apply(bool block, bool black) override {
    std::lock_guard lock(mu);
    calls.push_back({block, black});
    if (black && !blackError.empty()) return base::fail(blackError);
    if (!anyError.empty()) return base::fail(anyError);
    block_ = block || black;
    black_ = black;
    return base::ok();
  }
  void setEscape(std::function<void()> onEscape) override {
    std::lock_guard lock(mu);
    escape = std::move(onEscape);
    ++escapeSet;
  }
  // What is in force now.
  std::pair<bool, bool> state() {
    std::lock_guard lock(mu);
    return {block_, black_};
  }
  void press() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = escape;
    }
    if (f) f();
  }

  std::mutex mu;
  std::vector<std::pair<bool, bool>> calls;
  std::string blackError;  // apply with black fails with this text
  std::string anyError;    // every apply fails with this text
  std::function<void()> escape;
  int escapeSet = 0;

 private:
  bool block_ = false, black_ = false;
};

}  // namespace tolvo::privacy
