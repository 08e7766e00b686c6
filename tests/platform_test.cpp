// The machine-facing helpers: file sizes, text files, the heartbeat socket, starting a program.
#include "platform/files.h"
#include "platform/host.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace skpush;
using namespace skpush::test;

// Appended lines go in whole or not at all: when the disk fills up half-way (here a file-size
// limit stands in for it), the file is left as it was and the writer hears of it, so no
// record of "ftplog.txt" ends in the middle of a line.
TEST(Files, AppendedLinesGoInWholeOrNotAtAll)
{
    TempDir d;
    const std::string path = d.file("ftplog.txt");
    writeTextLines(path, {"an earlier run"});
    const std::string before = readBytes(path);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit full = old;
    full.rlim_cur = before.size() + 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    EXPECT_THROW(appendTextLines(path, {"Error 550 a reply that does not fit with FTP transfer",
                                        "Error occured at:12:00:00 01/01/2026"}),
                 FileError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(readBytes(path), before);
    appendTextLines(path, {"next"});
    EXPECT_EQ(readBytes(path), before + "next\r\n");
}

TEST(Files, GetFileSizeIs64Bit)
{
    TempDir d;
    EXPECT_EQ(GetFileSize(d.file("missing")), -1);
    writeBytes(d.file("empty"), "");
    EXPECT_EQ(GetFileSize(d.file("empty")), 0);
    // A sparse file of 5 GB: its exact size, past what 32 bits hold.
    const int fd = ::open(d.file("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const int64_t size = 5'000'000'123LL;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    EXPECT_EQ(GetFileSize(d.file("big")), size);
    EXPECT_EQ(GetFileSize(d.path), 0);
}

TEST(Files, TextFilesReadAnyLineEndAndOldCodePage)
{
    TempDir d;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"LF without a last line end", "a\nb", {"a", "b"}},
        {"CR", "a\rb\r", {"a", "b"}},
        {"empty lines kept", "a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"UTF-8 with a byte order mark", "\xEF\xBB\xBF" "caf\xC3\xA9\n", {"caf\xC3\xA9"}},
        {"Windows-1252", "caf\xE9 \x80\x35\r\n", {"caf\xC3\xA9 \xE2\x82\xAC" "5"}},
    };
    for (const Case& c : cases) {
        writeBytes(d.file("t.txt"), c.bytes);
        EXPECT_EQ(readTextLines(d.file("t.txt")), c.lines) << c.what;
    }
    writeTextLines(d.file("w.txt"), {"one", "two"});
    appendTextLines(d.file("w.txt"), {"three"});
    std::ifstream in(d.file("w.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\r\ntwo\r\nthree\r\n");
    EXPECT_THROW(readTextLines(d.file("missing.txt")), FileError);
    EXPECT_THROW(writeTextLines(d.file("no/such/folder.txt"), {"x"}), FileError);
}

TEST(Files, JoinPathNeverDoublesTheSeparator)
{
    EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(joinPath("/a", "b"), "/a/b");
    EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(joinPath("", "b"), "b");
    EXPECT_EQ(nativeName("synopmetar\\metar.txt"), "synopmetar/metar.txt");
    EXPECT_EQ(withSeparator("/x"), "/x/");
    EXPECT_EQ(withSeparator("/x/"), "/x/");
}

TEST(Host, HeartbeatReachesAListeningHostAndIsDroppedOtherwise)
{
    TempDir d;
    LinuxHost host(d.path);
    // Nobody listens: nothing blocks and nothing fails.
    host.sendHeartbeat(4, "12/12/2026 15:00:00");

    const std::string path = d.file("skpush-heartbeat.sock");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    host.sendHeartbeat(4, "12/12/2026 15:00:01");
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "SK_MSG 4 12/12/2026 15:00:01");
    ::close(fd);
}

TEST(Host, ExecuteFileStartsAProgramInItsFolderWithoutWaiting)
{
    TempDir d;
    const std::string script = d.file("timedreport");
    writeBytes(script, "#!/bin/sh\npwd > started.txt\necho \"$1\" >> started.txt\n");
    ::chmod(script.c_str(), 0755);
    LinuxHost host(d.path);
    EXPECT_GT(host.executeFile(script, "weekly", d.path, 7), 32);
    for (int i = 0; i < 200 && GetFileSize(d.file("started.txt")) <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto lines = readTextLines(d.file("started.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(withSeparator(lines[0]), d.path);
    EXPECT_EQ(lines[1], "weekly");
    EXPECT_LE(host.executeFile(d.file("missing"), "", d.path, 7), 32);
}
