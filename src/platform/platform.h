// The platform record: everything the session engine needs from the machine, as interfaces and
// plain operations. An empty member (null pointer or empty function) means the feature is
// absent; the engine then leaves it out and advertises it as absent to the technician.
// Portable: no operating-system header is included here or by the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "platform/image.h"
#include "platform/monitor.h"

namespace tolvo::platform {

// ---- Screen ---------------------------------------------------------------------------------

// A requested rectangle that has no pixel inside the virtual desktop.
inline const base::ErrorMarker kInvalidArea{"tamaño de pantalla no válido"};
// Marks a capture failure that may go away by itself (a desktop switch, a display being
// reconfigured, a shared-memory segment that could not be made): the caller retries on its next
// tick. A failure without this mark will not heal by retrying the same request.
inline const base::ErrorMarker kTemporary{"fallo temporal"};

inline bool isTemporary(const base::Error& err) {
  return err.is(kTemporary);
}
inline base::Error temporary(base::Error err) {
  return base::Error::mark(kTemporary, std::move(err));
}

// Optional second face of a Screen: which parts of the desktop were drawn between the previous
// capture and the latest one, so that change detection can skip the rest.
class ChangeHints {
 public:
  virtual ~ChangeHints() = default;
  // Areas (virtual-desktop pixels) drawn between the capture before the latest one and the
  // latest one; std::nullopt when that is not known (treat everything as changed), e.g. right
  // after the first capture or after the capture surface was rebuilt.
  virtual std::optional<std::vector<Rect>> lastChanges() = 0;
  // Whether the next capture would differ from the latest one, without capturing;
  // std::nullopt when that is not known (capture to find out).
  virtual std::optional<bool> pending() { return std::nullopt; }
};

class Screen {
 public:
  virtual ~Screen() = default;
  // An RGBA image of `area` clipped to the virtual desktop, with the mouse cursor drawn in.
  // The pixels belong to the screen and are overwritten by the next capture. Fails with
  // kInvalidArea when nothing of `area` lies on the desktop.
  virtual base::Result<Image> capture(const Rect& area) = 0;
  // The same, but the pixels may stay in the screen's own order (Image::bgrx) when that saves
  // converting every frame.
  virtual base::Result<Image> captureAnyOrder(const Rect& area) { return capture(area); }
  // The displays, never empty, primary first, then by x, then by y.
  virtual std::vector<Monitor> monitors() = 0;
  // The change-hint face, when this screen offers one.
  virtual ChangeHints* changeHints() { return nullptr; }
};

// ---- Input ----------------------------------------------------------------------------------

// Optional second face of Input: typing one Unicode character into the focused window.
class Typer {
 public:
  virtual ~Typer() = default;
  [[nodiscard]] virtual base::Status typeRune(char32_t ch) = 0;
};

// Input injection. Coordinates are virtual-desktop pixels. Every operation may be called from
// any thread. An injection fails when the system did not take the event (no injection facility,
// the display gone, the system refusing it); what the contract ignores is no failure.
class Input {
 public:
  virtual ~Input() = default;
  virtual base::Status mouseMove(int x, int y) = 0;
  // 0 left, 1 middle, 2 right; any other button is ignored.
  virtual base::Status mouseButton(int button, bool down) = 0;
  // Wheel units (one notch is 120); a positive dy scrolls down the page.
  virtual base::Status wheel(int dx, int dy) = 0;
  // `code` is a W3C UI Events key code name ("KeyA", "ShiftLeft"); unknown names are ignored.
  virtual base::Status key(std::string_view code, bool down) = 0;
  // Releases every key and button this input pressed and has not released.
  virtual void releaseAll() = 0;
  // Has the secure attention sequence (Ctrl+Alt+Supr) sent.
  virtual base::Status sas() = 0;
  // Locks the user's session.
  virtual base::Status lock() = 0;
  // The character-typing face, when this input offers one.
  virtual Typer* typer() { return nullptr; }
};

// ---- Session window -------------------------------------------------------------------------

// The window's callbacks into the engine.
struct UIEvents {
  std::function<void()> onEnd;                                     // the end button
  std::function<void(const std::filesystem::path&)> onOpenFolder;  // show a received file
  std::function<void(const std::string&)> onChat;                  // a chat line typed
};

// What the user filled in on the feedback window.
struct FeedbackForm {
  std::string name;
  std::string company;
  std::string comment;
};

class UI {
 public:
  virtual ~UI() = default;
  // Creates the session window on its own thread; returns once it exists.
  virtual void run(const std::string& technician, UIEvents events) = 0;
  virtual void setStatus(const std::string& text) = 0;
  // An information box; returns when it is closed.
  virtual void message(const std::string& text) = 0;
  // A modal question; true when the user answers yes.
  virtual bool ask(const std::string& text) = 0;
  virtual void chat(const std::string& from, const std::string& text) = 0;
  virtual void fileSaved(const std::filesystem::path& path) = 0;
  // Shows the feedback window; `submit` delivers the form. Returns when the window closes.
  virtual void feedback(const std::string& heading,
                        std::function<base::Status(const FeedbackForm&)> submit) = 0;
  virtual void close() = 0;
};

// ---- Side services --------------------------------------------------------------------------

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's change counter.
  virtual std::uint32_t seq() = 0;
  // The clipboard text with line feeds as line breaks; empty when it holds no text.
  virtual base::Result<std::string> text() = 0;
  virtual base::Status setText(std::string_view text) = 0;
};

class Privacy {
 public:
  virtual ~Privacy() = default;
  // Turns local input blocking and the black screen on or off.
  virtual base::Status apply(bool block, bool black) = 0;
  // Called when the local user presses the escape combination.
  virtual void setEscape(std::function<void()> onEscape) = 0;
};

class LocalInput {
 public:
  virtual ~LocalInput() = default;
  // True when a person at the machine used the physical mouse or keyboard within `window`.
  virtual bool active(std::chrono::nanoseconds window) = 0;
};

struct AudioFormat {
  int rate = 0;      // samples per second
  int channels = 0;  // interleaved channels
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual AudioFormat format() const = 0;
  // The next samples (float in [-1, 1], interleaved); empty when nothing arrived in time.
  virtual base::Result<std::vector<float>> read() = 0;
  virtual void close() = 0;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual base::Result<std::unique_ptr<AudioStream>> open() = 0;
};

// Switches the desktop to a plain wallpaper while at least one holder wants it.
class PlainDesktop {
 public:
  virtual ~PlainDesktop() = default;
  virtual void acquire() = 0;
  virtual void release() = 0;
};

// One starting point of the remote file manager.
// JSON {"name","path","kind","label","free","total"}; label, free and total omitted when empty.
struct FileRoot {
  std::string name;
  std::string path;  // UTF-8
  std::string kind;  // "folder" or "drive"
  std::string label;
  std::int64_t free = 0;
  std::int64_t total = 0;

  friend bool operator==(const FileRoot&, const FileRoot&) = default;
};

void to_json(nlohmann::json& j, const FileRoot& r);
void from_json(const nlohmann::json& j, FileRoot& r);

// ---- The record -----------------------------------------------------------------------------

struct Platform {
  std::shared_ptr<Screen> screen;  // always present
  std::shared_ptr<Input> input;    // always present; may offer typer()
  std::shared_ptr<UI> ui;          // always present
  std::filesystem::path downloadsDir;
  std::function<void()> selfDelete;  // called once at the very end; always present
  std::shared_ptr<Clipboard> clipboard;
  bool safeMode = false;
  std::shared_ptr<LocalInput> local;
  std::shared_ptr<Privacy> privacy;
  std::string escapeKeys;                            // empty means "Ctrl+Alt+Fin"
  std::function<std::vector<FileRoot>()> fileRoots;  // empty: no file manager
  std::function<bool(const std::filesystem::directory_entry&)> hiddenFile;
  bool elevated = false;
  std::string osName;
  std::shared_ptr<AudioSource> audio;  // empty: no audio channel
  std::function<void(const std::filesystem::path&)> openFolder;
  // Runs the operation as the logged-on user and returns its result (or why it could not run).
  std::function<base::Status(const std::function<base::Status()>&)> asUser;
  std::shared_ptr<PlainDesktop> plainDesktop;
};

// The helper process's platform: screen and input on the input-desktop thread, the session
// window, and every side service the operating system offers. Never fails; a service that cannot
// be had is left empty. `sas` and `lock` are what the input's sas() and lock() call.
Platform newHelper(base::LoggerPtr log, std::function<base::Status()> sas,
                   std::function<base::Status()> lock, std::filesystem::path downloadsDir);

}  // namespace tolvo::platform
