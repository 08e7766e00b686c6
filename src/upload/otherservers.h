// The other servers: grouped files to second servers #1 and #2, the WAP pages to a WAP
// server, copies to up to three other FTP servers, the anything-weather upload and the AWS09
// download. This build does not have them yet: each operation says so in the session log and
// the agenda goes on.
#pragma once

#include "frame/subsystem.h"

namespace skpush {

class OtherServers : public Subsystem {
public:
    using Subsystem::Subsystem;

    // "do2ndserverupload" (1) and "do2ndserverupload2" (2): the grouped lists of the set go to
    // its second server.
    void do2ndserverupload(int set);
    virtual void DoFTPTransfer2ndserver();
    virtual void DoFTPTransfer2ndserver2();
    // The WAP pages of the working lists to the WAP server.
    virtual void logintowapftpserver();
    // "dootherftpsevers": the listed files to other servers 1 to 3.
    virtual void uploadtootherservers();
    virtual void anythingweather();
    // Deferred to the end of an agenda.
    virtual void AWS09download();
};

} // namespace skpush
