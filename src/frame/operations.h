// The operations that the agendas, timers and the log reach by name. Each subsystem brings
// its own; an operation this build does not have yet logs one line and returns, doing only
// what keeps the agenda going (clearing its suspension flag).
#pragma once

#include <string>

namespace skpush {

class Tuploadform;

class Operations {
public:
    explicit Operations(Tuploadform& form) : f(form) {}
    virtual ~Operations() = default;
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;

    // E-mail agenda.
    virtual void networkupload();
    virtual void clocksync();
    virtual void mesodownload(int set); // 1, 2, 3
    virtual void aprsdatasend();
    virtual void downloadhttpfiles();
    virtual void weatherbug();
    virtual void wunderground();
    virtual void wundergroundwedal();
    virtual void wundergroundawekas();
    virtual void hamweather();
    virtual void emailweatherwarningsend();
    virtual void emailweatherwarningsendsubjectaswell();
    virtual void emailweatherreportsendglobe();
    virtual void emailweatherreportsendcustomeach();
    virtual void emailweatherreportsend();
    virtual void emailweatherreportsend2();
    virtual void nextfileftpdownmetarstationftp();
    virtual void nextfileftpdownmetarstation();
    virtual void emailweatherreportsendcustomeachsubject();
    virtual void emailweatherreportsendsubjectusername();
    virtual void emailweatherreportsendsubject();
    virtual void emailmetar();
    virtual void emailsynop();
    virtual void emailformateddatasecure();
    virtual void emailformateddata();
    virtual void emailformateddata2();
    virtual void anythingweather();
    virtual void DoFTPTransfer2ndserver();
    virtual void DoFTPTransfer2ndserver2();

    // Deferred downloads.
    virtual void AWS09download();
    virtual void ftpdown();

    // The main server session and the FTP agenda.
    virtual void logintomainftpserver();
    virtual void logintomainsftpserver();
    virtual void logoffmainserver();
    virtual void uploadtootherservers();
    virtual void createwapdirectory();
    virtual void remotecontrol();
    virtual void dodownloadupload(int list); // 1, 2, 3
    virtual void dogrouped(int group);       // 1, 2, 3
    virtual void dobackupupload();
    virtual void doextreme();
    virtual void doupload();
    virtual void domanual();
    virtual void dowapupload();
    // The WAP pages to a server of their own.
    virtual void logintowapftpserver();

    // The internet-sharing probe: a log-on whose only purpose is to bring the line up.
    virtual void shareftplogon(const std::string& host);
    // APRS: the log's error hook drops the connection; Timerrotate tries the next server.
    virtual void clisocketdisconnect();
    virtual void aprsdatasend2();
    virtual void aprsdatasend3();
    // Clock sync gave no answer in time.
    virtual void clocksynctimerTimer();
    // Stops what the named client is doing (the overall time-out); silent without the client.
    virtual void interruptclient(const std::string& name);

protected:
    void notAvailable(const std::string& name);
    Tuploadform& f;
};

} // namespace skpush
