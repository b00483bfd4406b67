// The file manager as the "fs" channel's task of the session engine: one manager per peer, made
// on the peer's first message and dropped (with any upload's temporary file) when it closes.
#pragma once

#include <string>

#include "app/app.h"
#include "fsmgr/fsops.h"

namespace tolvo::fsmgr {

struct FsMachine {
  FinalPathRule protectedPath;  // null: nothing protected
  std::string sep = "/";
};

app::ChannelTask fileManagerTask(FsMachine machine);

}  // namespace tolvo::fsmgr
