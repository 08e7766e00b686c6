#include "download/downloads.h"

namespace skpush {

void Downloads::startup()
{
    usecustomurl = run.flag("url custom download", "option");
    uniquedownload = run.flag("FTP down", "unique");
    const std::pair<const char*, StringList*> stations[] = {
        {"custom view stations", &ListBoxstations},      {"custom view stations names", &ListBoxstationsnames},
        {"custom view stations2", &ListBoxstations2},    {"custom view stations names2", &ListBoxstationsnames2},
        {"custom view stations3", &listboxstations3},    {"custom view stations names3", &listboxstationsnames3}};
    for (const auto& [section, list] : stations)
        run.loadList(*list, section);
    ftpclientnoaaPassive = run.flag("use ftp metar", "passive option");
    useftpmetar = run.flag("use ftp metar", "option");
}

void Downloads::domesodownload(int set)
{
    run.st.httpdownloading = true;
    mesodownloading = true;
    mesodownload(set);
    mesodownloading = false;
}

void Downloads::dodownloadupload(int set)
{
    RunState& st = run.st;
    const std::string n = set == 1 ? "" : std::to_string(set);
    run.loadList(st.FilesList, "Download upload local file new" + n);
    run.loadList(st.remotefileslist, usecustomurl ? "Download upload URLnew" + n : "Download upload URL new" + n);
    st.httpdownloading = set == 1;
    st.httpdownloading2 = set == 2;
    st.httpdownloading3 = set == 3;
    downloadhttpfiles();
}

void Downloads::doftpdownmetarstation()
{
    run.loadList(run.st.remotefileslist, "FTP down metar stations new");
    doingmetardownload = true;
    if (useftpmetar)
        nextfileftpdownmetarstationftp();
    else
        nextfileftpdownmetarstation();
    doingmetardownload = false;
}

void Downloads::ftpdownload(int set)
{
    ftpdown2 = set == 2;
    ftpdown3 = set == 3;
    doingmetardownload = true;
    ftpdown();
    doingmetardownload = false;
}

void Downloads::mesodownload(int set)
{
    notAvailable(set == 1 ? "mesodownload" : "mesodownload" + std::to_string(set));
    run.st.httpdownloading = false;
}

void Downloads::downloadhttpfiles()
{
    notAvailable("downloadhttpfiles");
    run.st.httpdownloading = run.st.httpdownloading2 = run.st.httpdownloading3 = false;
}

void Downloads::nextfileftpdownmetarstationftp() { notAvailable("nextfileftpdownmetarstationftp"); }
void Downloads::nextfileftpdownmetarstation() { notAvailable("nextfileftpdownmetarstation"); }
void Downloads::ftpdown() { notAvailable("ftpdown"); }

} // namespace skpush
