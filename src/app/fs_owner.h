// The "fs" channel's task: one file manager per peer, made on the peer's first message and
// dropped (with any upload's temporary file) when the peer closes.
#pragma once

#include "app/app.h"
#include "fsmgr/fsops.h"

namespace tolvo::app {

ChannelTask fileManagerTask(fsmgr::FsMachine machine);

}  // namespace tolvo::app
