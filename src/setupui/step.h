// One step of an installation, upgrade or removal: the text the user reads while it runs and the
// work it does. The same lists are shown by the setup window, run silently by the unattended
// actions and reused by the self-update, so a step is plain data.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace tolvo::setupui {

struct Step {
  std::string Text;
  std::function<base::Status()> Do;
};

// Runs the steps in order on the caller's thread and stops at the earliest failure, whose error
// is returned unchanged. `before`, when given, hears each label before its step runs.
base::Status runSteps(std::span<const Step> steps,
                      const std::function<void(const std::string& label)>& before = {});

}  // namespace tolvo::setupui
