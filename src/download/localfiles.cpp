/*
 * Moves whole files into place: a new file is made beside the target, filled, then renamed over
 * it, so the target holds either its old content or the new. Each failure removes the new file and
 * raises FileError with the target and the system's reason.
 */
#include "download/localfiles.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace skpush {

namespace {

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

[[noreturn]] void cannotWrite(const std::string& path, int err)
{
    throw FileError("Cannot write " + path + ": " + std::strerror(err));
}

} // namespace

std::string newFileBeside(const std::string& target)
{
    // Only the name is needed, so the descriptor from openFileBeside is closed at once.
    std::string path;
    ::close(openFileBeside(target, path));
    return path;
}

void putInPlace(const std::string& from, const std::string& target)
{
    if (std::rename(from.c_str(), target.c_str()) != 0) {
        // errno is saved first, since remove may change it.
        const int err = errno;
        std::remove(from.c_str());
        cannotWrite(target, err);
    }
}

void copyReplacing(const std::string& from, const std::string& to)
{
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        throw FileError("Cannot read file " + from + ": " + std::strerror(errno));
    const std::string temp = newFileBeside(to);
    int err = 0;
    {
        // O_NOFOLLOW makes the open fail if the new name has become a symbolic link.
        Fd out{::open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
        if (out.fd < 0)
            err = errno;
        char buf[65536];
        while (err == 0) {
            const ssize_t n = ::read(in.fd, buf, sizeof buf);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno != EINTR)
                    err = errno;
                continue;
            }
            // Short writes loop until all n bytes are out; EINTR retries.
            for (ssize_t done = 0; done < n && err == 0;) {
                const ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno != EINTR)
                    err = errno;
                else if (w > 0)
                    done += w;
            }
        }
        // A failed close counts as an error, since it can report writes that never reached the
        // file.
        if (out.fd >= 0 && ::close(std::exchange(out.fd, -1)) != 0 && err == 0)
            err = errno;
    }
    if (err != 0) {
        std::remove(temp.c_str());
        cannotWrite(to, err);
    }
    putInPlace(temp, to);
}

} // namespace skpush
