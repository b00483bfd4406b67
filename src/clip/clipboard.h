// The platform clipboards: plain text with line feeds, and a change counter.
#pragma once

#include <sys/types.h>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::clip {

// The Windows clipboard: each call opens and closes it by itself.
std::shared_ptr<platform::Clipboard> makeWinClipboard();

// The CLIPBOARD selection of an X display, served by a thread with its own hidden window.
// `display` empty means $DISPLAY; with `server` the connection must reach that process.
base::Result<std::shared_ptr<platform::Clipboard>> makeX11Clipboard(const std::string& display,
                                                                    pid_t server,
                                                                    base::LoggerPtr log);

}  // namespace tolvo::clip
