// The "files" channel of every peer: transfers both ways, and the service's "enviar" sent to
// every technician whose peer has the channel.
#pragma once

#include <string>
#include <vector>

#include "app/channel_owner.h"

namespace tolvo::app {

class Link;

// The owner for builtInOwners.
ChannelOwnerPtr makeFileOwner();
// The service's "enviar" for the session of `from` (the main link's loop calls it). False when
// this build has no "files" owner.
bool sendPathsToTechnicians(Link& from, const std::vector<std::string>& paths);

}  // namespace tolvo::app
