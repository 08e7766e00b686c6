// The lock that keeps two runs apart. A run takes the snapshot of the host's lists and erases
// them, writes its log files and its record into the program folder and its handshake and
// counters into the store: a second run at the same time would take the lists the first one
// has just erased and write over its files. So a run holds an exclusive lock on its program
// folder and on its settings store from before it reads anything until the process ends; a
// run that finds either held takes nothing and ends.
//
// The locks are advisory locks (flock) of the kernel: they go with the process, however it
// ends (SIGKILL and a power cut included), so a lock is never left behind. The store's lock
// is a file beside the store (the store's name + ".lock", holding the pid of the run that
// holds it); the program folder's lock is on the folder itself, which may be read-only.
// Neither is inherited by the programs a run starts.
#pragma once

#include <string>

namespace skpush {

class RunLock {
public:
    RunLock() = default;
    ~RunLock() { release(); }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    enum class Result {
        Taken,
        Held,   // another run holds one of the locks
        Failed, // a lock could not be set up (a folder that cannot be made, say)
    };
    // Takes the lock of the program folder and the lock of the store file (whose folder is
    // made when missing, as the store's opening would). Takes both or neither; `why` says
    // who holds a lock, or what failed. A file system without locks (some network file
    // systems) does not stop the run: the lock counts as taken, and warning() says so.
    Result take(const std::string& programFolder, const std::string& storeFile, std::string& why);
    void release();
    bool held() const { return folder_ >= 0; }
    const std::string& warning() const { return warning_; }

private:
    int folder_ = -1;
    int store_ = -1;
    std::string warning_;
};

} // namespace skpush
