// The feedback window shown after a session: name, company and comment, delivered on a
// background task through the engine's function. It runs its own message loop on the calling
// thread and returns once the window is gone.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::platform {

// Control ids of the feedback window.
inline constexpr int kIdFeedbackSend = 2001;
inline constexpr int kIdFeedbackClose = 2002;
inline constexpr int kIdFeedbackName = 2010;
inline constexpr int kIdFeedbackCompany = 2011;
inline constexpr int kIdFeedbackComment = 2012;
inline constexpr int kIdFeedbackHead = 2013;
inline constexpr int kIdFeedbackInfo = 2014;

inline constexpr const wchar_t* kFeedbackClass = L"TolvoFeedbackWindow";

struct FeedbackParams {
  base::LoggerPtr log;
  HINSTANCE inst = nullptr;
  HICON icon = nullptr, iconSm = nullptr;
  std::chrono::milliseconds idle{600'000};  // closes itself this long after opening
  std::chrono::milliseconds done{4'000};    // and this long after a delivery
  // Runs the delivery away from the window thread; false when it cannot.
  std::function<bool(std::function<void()>)> spawn;
};

void runFeedback(const FeedbackParams& params, const std::string& heading,
                 std::function<base::Status(const FeedbackForm&)> submit);

}  // namespace tolvo::platform
