// E-mail: weather reports, warnings, GLOBE data, SYNOP and METAR observations and formatted
// data, sent through the plain or the authenticated mailer. This build does not have the
// senders yet: each operation says so in the session log and the agenda goes on.
#pragma once

#include "frame/subsystem.h"

#include <cstdint>
#include <string>

namespace skpush {

class Mail : public Subsystem {
public:
    using Subsystem::Subsystem;

    // The settings the mailers take at start, and their time-out (which may not convert).
    void startup();
    void readtimeout();

    // The agenda items that choose their sender.
    // "dowarning": the subject-line variant follows as an item of its own when the settings
    // ask for it.
    void dowarning();
    void doreport();
    void doreportweek();
    void doreportsubject();
    void doformatedemailsend();

    virtual void emailweatherwarningsend();
    virtual void emailweatherwarningsendsubjectaswell();
    virtual void emailweatherreportsendglobe();
    virtual void emailweatherreportsendcustomeach();
    virtual void emailweatherreportsend();
    virtual void emailweatherreportsend2();
    virtual void emailweatherreportsendcustomeachsubject();
    virtual void emailweatherreportsendsubjectusername();
    virtual void emailweatherreportsendsubject();
    virtual void emailmetar();
    virtual void emailsynop();
    virtual void emailformateddatasecure();
    virtual void emailformateddata();
    virtual void emailformateddata2();

    // The message date of the e-mails: sets tempstrdate.
    void getthedate();
    std::string tempstrdate;

    // The weekly report is being sent.
    bool sendaweekreport = false;
    // Settings taken at start.
    bool changedegree = false;
    bool usebcc = false;
    bool newsendemailStartTLS = false;
    int64_t sendmailTimeout = -1; // seconds; -1 keeps the mailer's own
};

} // namespace skpush
