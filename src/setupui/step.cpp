#include "setupui/step.h"

namespace tolvo::setupui {

base::Status runSteps(std::span<const Step> steps,
                      const std::function<void(const std::string& label)>& before) {
  for (const Step& step : steps) {
    if (before) before(step.Text);
    if (!step.Do) continue;
    if (base::Status done = step.Do(); !done) return done;
  }
  return base::ok();
}

}  // namespace tolvo::setupui
