// Asking polkit whether a caller of the service may do an action: CheckAuthorization on the
// authority's bus name, without waiting on the bus thread (the answer comes back as a call of
// `done`). Callers with uid 0 pass without asking.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <string>

#include "daemons/tavserv/protocol/serv_protocol.h"

namespace tav::serv {

// `done(allowed, why)`: why says, when not allowed, what polkit answered (or why it could not be
// asked). Called on the bus thread, exactly once (also before check_authorization returns, for
// root and when the call cannot be sent).
using AuthorizationDone = std::function<void(bool allowed, const std::string& why)>;

void check_authorization(sd_bus* bus, const std::string& authority_name, const std::string& subject_bus_name,
                         uid_t uid, Action action, AuthorizationDone done);

}  // namespace tav::serv
