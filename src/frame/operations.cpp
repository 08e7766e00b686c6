/*
 * Gives the named operations their fallback bodies: each logs "<name> is not available in this
 * build" through the form and returns. The ones an agenda or timer waits on also clear that wait,
 * by switching off the clock sync timer or resetting the download and APRS flags in the form's
 * state. Being virtual, each can be replaced by a subclass. The base keeps the form by reference,
 * so the form must outlive it.
 */
#include "frame/operations.h"

#include "frame/uploadform.h"

namespace skpush {

// The message goes to the form's Log, with the name as each caller spells it.
void Operations::notAvailable(const std::string& name) { f.Log(name + " is not available in this build"); }

void Operations::networkupload() { notAvailable("networkupload"); }

void Operations::clocksync()
{
    notAvailable("clocksync");
    // The timer stops and httpdownloading is cleared here too, so neither stays set for a sync
    // that never ran.
    f.clocksynctimer.setEnabled(false);
    f.st.httpdownloading = false;
}

void Operations::mesodownload(int set)
{
    // Set 1 logs as "mesodownload", set 2 as "mesodownload2", set 3 as "mesodownload3".
    notAvailable(set == 1 ? "mesodownload" : "mesodownload" + std::to_string(set));
    f.st.httpdownloading = false;
}

void Operations::aprsdatasend()
{
    notAvailable("aprsdatasend");
    f.st.doingaprssendingnow = false;
}

void Operations::downloadhttpfiles()
{
    notAvailable("downloadhttpfiles");
    // Unlike mesodownload, which clears only httpdownloading, this clears all three.
    f.st.httpdownloading = f.st.httpdownloading2 = f.st.httpdownloading3 = false;
}

void Operations::weatherbug() { notAvailable("weatherbug"); }
void Operations::wunderground() { notAvailable("wunderground"); }
void Operations::wundergroundwedal() { notAvailable("wundergroundwedal"); }
void Operations::wundergroundawekas() { notAvailable("wundergroundawekas"); }
void Operations::hamweather() { notAvailable("hamweather"); }
void Operations::emailweatherwarningsend() { notAvailable("emailweatherwarningsend"); }
void Operations::emailweatherwarningsendsubjectaswell() { notAvailable("emailweatherwarningsendsubjectaswell"); }
void Operations::emailweatherreportsendglobe() { notAvailable("emailweatherreportsendglobe"); }
void Operations::emailweatherreportsendcustomeach() { notAvailable("emailweatherreportsendcustomeach"); }
void Operations::emailweatherreportsend() { notAvailable("emailweatherreportsend"); }
void Operations::emailweatherreportsend2() { notAvailable("emailweatherreportsend2"); }
void Operations::nextfileftpdownmetarstationftp() { notAvailable("nextfileftpdownmetarstationftp"); }
void Operations::nextfileftpdownmetarstation() { notAvailable("nextfileftpdownmetarstation"); }
void Operations::emailweatherreportsendcustomeachsubject() { notAvailable("emailweatherreportsendcustomeachsubject"); }
void Operations::emailweatherreportsendsubjectusername() { notAvailable("emailweatherreportsendsubjectusername"); }
void Operations::emailweatherreportsendsubject() { notAvailable("emailweatherreportsendsubject"); }
void Operations::emailmetar() { notAvailable("emailmetar"); }
void Operations::emailsynop() { notAvailable("emailsynop"); }
void Operations::emailformateddatasecure() { notAvailable("emailformateddatasecure"); }
void Operations::emailformateddata() { notAvailable("emailformateddata"); }
void Operations::emailformateddata2() { notAvailable("emailformateddata2"); }
void Operations::anythingweather() { notAvailable("anythingweather"); }
void Operations::DoFTPTransfer2ndserver() { notAvailable("DoFTPTransfer2ndserver"); }
void Operations::DoFTPTransfer2ndserver2() { notAvailable("DoFTPTransfer2ndserver2"); }

void Operations::AWS09download() { notAvailable("AWS09download"); }
void Operations::ftpdown() { notAvailable("ftpdown"); }

void Operations::uploadtootherservers() { notAvailable("uploadtootherservers"); }
void Operations::logintowapftpserver() { notAvailable("logintowapftpserver"); }

// Unlike the others it writes no log line; it only returns.
void Operations::clisocketdisconnect() {}
void Operations::aprsdatasend2() { notAvailable("aprsdatasend2"); }
void Operations::aprsdatasend3() { notAvailable("aprsdatasend3"); }
// Only stops the timer, with no log line.
void Operations::clocksynctimerTimer() { f.clocksynctimer.setEnabled(false); }

} // namespace skpush
