#include "setupui/wizard_state.h"

#include <utility>

namespace tolvo::setupui {

WizardState::WizardState(const Page& page) : page_(page) {
  view_.heading = page.Heading;
  view_.intro = page.Intro;
  view_.primary = page.Button.empty() ? std::string(kDefaultButton) : page.Button;
  for (const Option& o : page.Options) values_.push_back(o.Checked);
}

std::vector<Step> WizardState::start(std::vector<bool> values) {
  if (phase_ != Phase::Ready) return {};
  values_ = std::move(values);
  std::vector<Step> steps = page_.Steps ? page_.Steps(values_) : std::vector<Step>{};
  labels_.clear();
  for (const Step& s : steps) labels_.push_back(s.Text);
  phase_ = Phase::Running;
  view_.optionsEnabled = false;
  view_.primaryEnabled = false;
  view_.cancelEnabled = false;
  view_.progressShown = true;
  view_.progressMax = static_cast<int>(steps.size());
  view_.progressPos = 0;
  return steps;
}

void WizardState::stepStarted(std::size_t i) {
  if (phase_ != Phase::Running || i >= labels_.size()) return;
  if (i > 0) appendLog("✓ " + labels_[i - 1]);
  view_.stepLabel = labels_[i] + "…";
  view_.progressPos = static_cast<int>(i);
}

bool WizardState::finished(std::size_t failedAt, std::optional<base::Error> failed) {
  if (phase_ != Phase::Running) return false;
  failed_ = std::move(failed);
  if (failed_) {
    phase_ = Phase::Failed;
    const std::string text = failed_->text();
    const std::string label = failedAt < labels_.size() ? labels_[failedAt] : std::string();
    appendLog("✗ " + label + ": " + text);
    view_.stepLabel = std::string(kNotCompleted) + text;
    view_.progressError = true;
    view_.primary = std::string(kCloseButton);
  } else {
    phase_ = Phase::Succeeded;
    if (!labels_.empty()) appendLog("✓ " + labels_.back());
    view_.progressPos = static_cast<int>(labels_.size());
    view_.stepLabel = std::string(kCompleted);
    if (!page_.DoneHead.empty()) view_.heading = page_.DoneHead;
    if (!page_.DoneText.empty()) view_.intro = page_.DoneText;
    view_.primary = page_.DoneBtn.empty() ? std::string(kDefaultDoneButton) : page_.DoneBtn;
  }
  view_.cancelShown = false;
  view_.primaryEnabled = true;
  return phase_ == Phase::Succeeded && page_.AutoDone;
}

WizardState::Action WizardState::primary() {
  switch (phase_) {
    case Phase::Ready:
      return Action::Start;
    case Phase::Running:
      return Action::None;
    case Phase::Succeeded:
      if (page_.OnDone) page_.OnDone(values_);
      return Action::Close;
    case Phase::Failed:
      return Action::Close;
  }
  return Action::None;
}

WizardState::Action WizardState::cancel() {
  return phase_ == Phase::Running ? Action::None : Action::Close;
}

WizardState::Action WizardState::timer() {
  return phase_ == Phase::Succeeded ? primary() : Action::None;
}

RunOutcome WizardState::outcome() const {
  return {phase_ == Phase::Succeeded, failed_};
}

void WizardState::appendLog(std::string_view entry) {
  view_.log.append(entry);
  view_.log.append("\r\n");
}

StepThread::~StepThread() {
  if (thread_.joinable()) thread_.join();
}

void StepThread::start(std::vector<Step> steps, std::function<void(std::size_t)> started,
                       std::function<void()> done) {
  thread_ = std::jthread(
      [this, steps = std::move(steps), started = std::move(started), done = std::move(done)] {
        std::optional<base::Error> failed;
        for (std::size_t i = 0; i < steps.size(); ++i) {
          {
            std::lock_guard lock(mu_);
            stepIdx_ = i;
          }
          started(i);
          if (!steps[i].Do) continue;
          if (base::Status s = steps[i].Do(); !s) {
            failed = s.error();
            break;
          }
        }
        {
          std::lock_guard lock(mu_);
          failed_ = std::move(failed);
        }
        done();
      });
}

std::size_t StepThread::stepIdx() const {
  std::lock_guard lock(mu_);
  return stepIdx_;
}

std::optional<base::Error> StepThread::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace tolvo::setupui
