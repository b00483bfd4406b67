#include "setupui/step.h"

namespace tolvo::setupui {

base::Status runSteps(std::span<const Step> steps,
                      const std::function<void(const std::string& label)>& before) {
  for (const Step& step : steps) {
    if (before) before(step.label);
    if (!step.action) continue;
    if (base::Status done = step.action(); !done) return done;
  }
  return base::ok();
}

}  // namespace tolvo::setupui
