#include "platform/runlock.h"

#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace skpush {

namespace {

// The pid a holder wrote into its lock file: digits only, and few of them.
std::string holderOf(int fd)
{
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        pid += buf[i];
    return pid;
}

enum class Lock { Taken, Held, Unsupported, Failed };

// An exclusive lock without waiting. Some file systems have no such locks (or none on a
// folder: NFS takes an exclusive lock only on a file open for writing); `error` then says why.
Lock lockNow(int fd, int& error)
{
    error = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return Lock::Held;
        error = errno;
        const bool unsupported = errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == EINVAL ||
                                 errno == ENOSYS;
        return unsupported ? Lock::Unsupported : Lock::Failed;
    }
    return Lock::Taken;
}

// Replaces what the lock file says: the pid of the run that holds it, or nothing. Only the
// message of a second run depends on it, not the lock.
bool say(int fd, const std::string& text)
{
    return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// The store file as it really is, when it exists.
std::string realStore(const std::string& storeFile)
{
    char real[PATH_MAX];
    return ::realpath(storeFile.c_str(), real) ? std::string(real) : storeFile;
}

} // namespace

RunLock::Result RunLock::take(const std::string& programFolder, const std::string& storeFile, std::string& why)
{
    release();
    warning_.clear();
    // Beside the store file itself (the file a link names), so that two names of one store
    // share its lock.
    const std::string lockFile = realStore(storeFile) + ".lock";
    const auto failed = [&why](const std::string& what, int error) {
        why = "The run's lock on " + what + " cannot be taken: " + std::strerror(error);
        return Result::Failed;
    };
    const auto unsupported = [this](const std::string& what, int error) {
        warning_ = "The file system of " + what + " has no locks (" + std::strerror(error) +
                   "): other runs there are not kept out";
    };
    // The store first: when one run holds both, the second is told which run it is.
    try {
        if (const std::string dir = folderOf(storeFile); !dir.empty())
            makeFolders(dir);
    } catch (const FileError& e) {
        why = "The run's lock on " + lockFile + " cannot be taken: " + e.what();
        return Result::Failed;
    }
    // The file holds nothing but a pid; like the store beside it, it is its owner's only.
    const int store = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (store < 0)
        return failed(lockFile, errno);
    int error = 0;
    switch (lockNow(store, error)) {
    case Lock::Taken:
        break;
    case Lock::Unsupported:
        unsupported(lockFile, error);
        break;
    case Lock::Held: {
        const std::string pid = holderOf(store);
        ::close(store);
        why = "Another run of the settings store " + storeFile + " is under way" +
              (pid.empty() ? std::string() : " (process " + pid + ")");
        return Result::Held;
    }
    case Lock::Failed:
        ::close(store);
        return failed(lockFile, error);
    }
    // The program folder: the folder itself, for it may be one the run cannot write.
    const int folder = ::open(programFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        const int cause = errno;
        ::close(store);
        return failed("the program folder " + programFolder, cause);
    }
    switch (lockNow(folder, error)) {
    case Lock::Taken:
        break;
    case Lock::Unsupported:
        unsupported("the program folder " + programFolder, error);
        break;
    case Lock::Held:
        ::close(folder);
        ::close(store);
        why = "Another run in the program folder " + programFolder + " is under way";
        return Result::Held;
    case Lock::Failed:
        ::close(folder);
        ::close(store);
        return failed("the program folder " + programFolder, error);
    }
    say(store, std::to_string(::getpid()) + "\n");
    folder_ = folder;
    store_ = store;
    return Result::Taken;
}

void RunLock::release()
{
    // The pid goes with the lock: a file left with a pid would name a run that is over.
    if (store_ >= 0) {
        say(store_, "");
        ::close(store_);
    }
    if (folder_ >= 0)
        ::close(folder_);
    store_ = folder_ = -1;
}

} // namespace skpush
