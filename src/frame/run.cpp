/*
 * Lists the subsystems in a fixed order and forwards the run context's handshake end to the
 * settings store.
 */
#include "frame/run.h"

#include "connect/clocksync.h"
#include "connect/connection.h"
#include "download/downloads.h"
#include "frame/hostinterplay.h"
#include "frame/subsystem.h"
#include "mail/mail.h"
#include "networks/aprs.h"
#include "networks/networks.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"

namespace skpush {

Subsystems::Subsystems() = default;
Subsystems::~Subsystems() = default;

std::vector<Subsystem*> Subsystems::all() const
{
    // An empty member appears as a null pointer in the list.
    return {mainserver.get(), downloads.get(), clocksync.get(), networks.get(),
            mail.get(),       otherservers.get(), aprs.get(),  connection.get()};
}

void Run::handshakeend() { skpush::handshakeend(settings); }

} // namespace skpush
