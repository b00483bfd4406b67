// The setup window: one fixed-size window that runs a list of steps on a thread of its own and
// shows their progress, used by the interactive installation, upgrade and removal. Win32 on
// Windows, GTK 3 on Linux; both follow the state machine of wizard_state.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "setupui/step.h"

namespace tolvo::setupui {

// A check box shown above the progress area.
struct Option {
  std::string Text;
  bool Checked = false;
};

// One run of the window. The option states as the user left them go to Steps and OnDone.
struct Page {
  std::string Title, Heading, Intro, Dest;  // Dest shown read-only when not empty
  std::vector<Option> Options;
  std::string Button;  // primary button before the run; "Instalar" when empty
  bool Start = false;  // run as soon as the window is shown
  std::function<std::vector<Step>(const std::vector<bool>&)> Steps;
  std::string DoneHead, DoneText, DoneBtn;  // after success; unchanged / "Finalizar" when empty
  std::function<void(const std::vector<bool>&)> OnDone;  // success closed with the primary button
  bool AutoDone = false;                                 // close by itself 1.2 s after success
};

// succeeded only when every step ran and none failed; error is the failing step's. Closing the
// window before the run started gives (false, none).
struct RunOutcome {
  bool succeeded = false;
  std::optional<base::Error> error;
};

// Shows the window and runs its loop on the calling thread until the window is gone.
RunOutcome Run(const Page& page);

}  // namespace tolvo::setupui
