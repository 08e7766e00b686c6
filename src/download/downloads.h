// Downloads: the FTP downloads run at the end of the run, the METAR station downloads, the
// mesonet views and the HTTP download sets. This build does not have them yet: each operation
// says so in the session log and the agenda goes on.
#pragma once

#include "frame/subsystem.h"

namespace skpush {

class Downloads : public Subsystem {
public:
    using Subsystem::Subsystem;

    // The settings the downloads take at start.
    void startup();

    // "domesodownload" 1 to 3: the agenda waits while the view downloads.
    void domesodownload(int set);
    // "dodownloadupload" 1 to 3 (the download part): the set's local names and URLs become
    // the working lists, and the agenda waits while the set downloads.
    void dodownloadupload(int set);
    // "doftpdownmetarstation": the listed stations, by FTP or by HTTP as the settings say.
    void doftpdownmetarstation();
    // A pending FTP download (1 to 3), at the end of an agenda.
    void ftpdownload(int set);

    virtual void mesodownload(int set);
    virtual void downloadhttpfiles();
    virtual void nextfileftpdownmetarstationftp();
    virtual void nextfileftpdownmetarstation();
    // The FTP download that ftpdown2 and ftpdown3 select: both off for download 1.
    virtual void ftpdown();

    // Which job runs, for its events.
    bool mesodownloading = false;
    bool doingmetardownload = false;
    bool ftpdown2 = false, ftpdown3 = false;

    // Settings taken at start.
    bool usecustomurl = false; // the HTTP sets take their URLs from the custom lists
    bool uniquedownload = false;
    bool useftpmetar = false;
    bool ftpclientnoaaPassive = false;
    StringList ListBoxstations, ListBoxstationsnames;
    StringList ListBoxstations2, ListBoxstationsnames2;
    StringList listboxstations3, listboxstationsnames3;
};

} // namespace skpush
