// Shell-level operations shared by the installer, the tray and the entry dispatch: the branded
// message box, hidden child processes, shortcuts, the user's Send-to and desktop folders, and
// starting a program elevated. No state. The operations that need the Windows shell exist only in
// the Windows build; the rules they follow are plain functions below, built on both systems.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The system headers name their own message box with this macro; here it is ours.
#ifdef MessageBox
#undef MessageBox
#endif

namespace tolvo::winshell {

// Title of every message box of the program.
inline constexpr std::string_view kBrandTitle = "Tolvo · Quesna Remote Support";

// Message-box styles and answers with the system's values, so that portable code can name them.
namespace box {
inline constexpr unsigned kOk = 0x0;
inline constexpr unsigned kYesNoCancel = 0x3;
inline constexpr unsigned kYesNo = 0x4;
inline constexpr unsigned kIconQuestion = 0x20;
inline constexpr unsigned kIconWarning = 0x30;
inline constexpr unsigned kIconInformation = 0x40;
inline constexpr unsigned kDefaultSecond = 0x100;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;
}  // namespace box

// Waits without a limit (RunAsAdminFrom).
inline constexpr unsigned long kInfinite = 0xFFFFFFFFul;
// The system's "the operation was cancelled by the user": the elevation prompt was declined.
inline constexpr int kCancelledByUser = 1223;

// A message box without owner, titled kBrandTitle, always on top and brought to the foreground,
// with the caller's icon and button styles. Returns the button pressed.
int MessageBox(std::string_view text, unsigned flags);

// Runs `program` with `arguments` without a window and waits for it, collecting its standard
// output and error. A failure to start or a non-zero exit gives hiddenFailure's text.
base::Status Hidden(std::string_view program, const std::vector<std::string>& arguments);
// What a hidden run gave: the exit code and the combined output. An error only when the program
// could not be started or waited for.
struct HiddenRun {
  unsigned long exitCode = 0;
  std::string output;
};
base::Result<HiddenRun> runHidden(std::string_view program,
                                  const std::vector<std::string>& arguments);
// "<base name of program>: <failure>: <output trimmed of surrounding white space>".
std::string hiddenFailure(std::string_view program, std::string_view failure,
                          std::string_view output);

struct Shortcut {
  std::filesystem::path link;  // the .lnk file to write
  std::filesystem::path target;
  std::string arguments;
  std::filesystem::path workingDir;
  std::string description;
};
// Writes the shortcut (its icon is the target's own, index 0), creating the link's folder and
// its parents. The link appears under its name only once it is complete.
base::Status CreateShortcut(const Shortcut& shortcut);

// The current user's Send-to and desktop folders, with the fall-backs below when the system
// cannot say.
std::filesystem::path SendToDir();
std::filesystem::path DesktopDir();
// %APPDATA%\Microsoft\Windows\SendTo.
std::filesystem::path sendToFallback(const std::filesystem::path& appData);
// <home>\Desktop.
std::filesystem::path desktopFallback(const std::filesystem::path& home);

// Starts `program` through the shell's "runas" verb (the elevation prompt) with `arguments`
// quoted by the command-line rules, waits up to `timeoutMs` (kInfinite: no limit) and gives its
// exit code. A declined prompt gives the shell's error, whose code() is kCancelledByUser; a
// process still running at the limit gives "no ha terminado a tiempo". `owner` is the window the
// prompt belongs to, or null.
base::Result<unsigned long> RunAsAdminFrom(void* owner, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           unsigned long timeoutMs);
// The parameter text RunAsAdminFrom hands to the shell.
std::string runAsParameters(const std::vector<std::string>& arguments);

// The command interpreter's literal command line for `command`: "<cmd.exe>" /D /S /C "<command>".
std::string hiddenCmdLine(std::string_view cmdExe, std::string_view command);

// A hidden run of the command interpreter, prepared and not yet started. The command line goes
// to the interpreter exactly as written, so its own quoting rules apply, not the C runtime's.
struct HiddenCommand {
  std::filesystem::path program;  // %SystemRoot%\System32\cmd.exe
  std::string commandLine;
  // Runs it without a window, waits and collects the combined output (Windows only).
  base::Result<HiddenRun> Run() const;
};
// (Windows only.)
HiddenCommand HiddenCmd(std::string_view command);

}  // namespace tolvo::winshell
