// What the setup window shows and what each of its events does, apart from any toolkit: the
// Win32 and GTK windows hold one of these, feed it their events and copy its View onto their
// controls. The step thread is here too, since both windows run it the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "setupui/step.h"
#include "setupui/wizard.h"

namespace tolvo::setupui {

inline constexpr std::string_view kFolderLabel = "Carpeta de instalación:";
inline constexpr std::string_view kDefaultButton = "Instalar";
inline constexpr std::string_view kDefaultDoneButton = "Finalizar";
inline constexpr std::string_view kCancelButton = "Cancelar";
inline constexpr std::string_view kCloseButton = "Cerrar";
inline constexpr std::string_view kCompleted = "Completado.";
inline constexpr std::string_view kNotCompleted = "No se ha podido completar: ";
// How long a successful run with AutoDone stays on screen.
inline constexpr int kAutoDoneMs = 1200;

// Everything the window's controls show at one moment.
struct WizardView {
  std::string heading, intro;
  std::string stepLabel;
  std::string log;  // every entry followed by "\r\n"
  std::string primary;
  bool primaryEnabled = true;
  bool cancelShown = true;
  bool cancelEnabled = true;
  bool optionsEnabled = true;
  bool progressShown = false;  // the progress bar, step label and log appear with the run
  int progressMax = 0;
  int progressPos = 0;
  bool progressError = false;  // the bar turns red
};

class WizardState {
 public:
  enum class Phase { Ready, Running, Succeeded, Failed };
  // What the window does after an event.
  enum class Action { None, Start, Close };

  explicit WizardState(const Page& page);

  const WizardView& view() const { return view_; }
  Phase phase() const { return phase_; }
  bool running() const { return phase_ == Phase::Running; }
  const std::vector<bool>& values() const { return values_; }

  // The run begins with the option states read from the boxes: builds the steps (Page::Steps)
  // and gives them to the caller, who runs them on a StepThread.
  std::vector<Step> start(std::vector<bool> values);
  // The step thread says step i has started.
  void stepStarted(std::size_t i);
  // The step thread has ended: `failedAt` is the step it stopped at, `failed` its error (none
  // when every step succeeded). Gives true when the window should arm the AutoDone timer.
  bool finished(std::size_t failedAt, std::optional<base::Error> failed);

  // The primary button. Start: the caller reads the options and calls start(). Close after a
  // success calls OnDone first (done here).
  Action primary();
  // Cancel, the close button, Escape, Alt+F4: ignored while running.
  Action cancel();
  // The AutoDone timer.
  Action timer();

  RunOutcome outcome() const;

 private:
  void appendLog(std::string_view entry);

  const Page& page_;
  Phase phase_ = Phase::Ready;
  std::vector<std::string> labels_;
  std::vector<bool> values_;
  std::optional<base::Error> failed_;
  WizardView view_;
};

// Runs the steps in order on a thread of its own. `started(i)` and `done()` are called on that
// thread and must only hand the news to the window's thread; the window then reads stepIdx()
// and failed(). The destructor waits for the run (a step cannot be interrupted).
class StepThread {
 public:
  StepThread() = default;
  ~StepThread();
  StepThread(const StepThread&) = delete;
  StepThread& operator=(const StepThread&) = delete;

  void start(std::vector<Step> steps, std::function<void(std::size_t)> started,
             std::function<void()> done);
  std::size_t stepIdx() const;
  std::optional<base::Error> failed() const;

 private:
  mutable std::mutex mu_;
  std::size_t stepIdx_ = 0;            // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace tolvo::setupui
