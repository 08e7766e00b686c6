#include "upload/otherservers.h"

namespace skpush {

void OtherServers::do2ndserverupload(int set)
{
    const std::string n = set == 1 ? "" : std::to_string(set);
    run.loadList(run.st.FilesList, "Grouped local filenames" + n + " new");
    run.loadList(run.st.remotefileslist, "Grouped remote filenames" + n + " new");
    if (set == 1)
        DoFTPTransfer2ndserver();
    else
        DoFTPTransfer2ndserver2();
}

void OtherServers::DoFTPTransfer2ndserver() { notAvailable("DoFTPTransfer2ndserver"); }
void OtherServers::DoFTPTransfer2ndserver2() { notAvailable("DoFTPTransfer2ndserver2"); }
void OtherServers::logintowapftpserver() { notAvailable("logintowapftpserver"); }
void OtherServers::uploadtootherservers() { notAvailable("uploadtootherservers"); }
void OtherServers::anythingweather() { notAvailable("anythingweather"); }
void OtherServers::AWS09download() { notAvailable("AWS09download"); }

} // namespace skpush
