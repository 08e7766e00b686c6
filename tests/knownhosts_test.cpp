// The known-hosts file: first use records, a known key passes, a changed key is refused with
// both fingerprints and advice that works, and the file is the one OpenSSH's own tools read
// and write (ssh-keygen -l, -F, -H, -R).
#include "platform/knownhosts.h"
#include "servers.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;

// A public key made by ssh-keygen, as the client sees it, and ssh-keygen's fingerprint.
struct RealKey {
    KnownHosts::Key key;
    std::string fingerprint; // "SHA256:..." as ssh-keygen -l prints it
    std::string line;        // the .pub line
};

RealKey makeKey(const TempDir& dir, const std::string& name, const std::string& type = "ed25519")
{
    const std::string priv = dir.file(name);
    auto [code, out] = detail::runProgram({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", priv});
    if (code != 0)
        throw std::runtime_error("ssh-keygen: " + out);
    RealKey k;
    k.line = readBytes(priv + ".pub");
    std::istringstream in(k.line);
    std::string b64;
    in >> k.key.type >> b64;
    EXPECT_TRUE(KnownHosts::unbase64(b64, k.key.blob));
    auto [code2, listed] = detail::runProgram({"/usr/bin/ssh-keygen", "-l", "-f", priv + ".pub"});
    std::istringstream l(listed);
    std::string bits;
    l >> bits >> k.fingerprint;
    return k;
}

TEST(KnownHosts, FirstUseRecordsThenKnownThenChangedIsRefusedUntilRemoved)
{
    TempDir dir;
    const RealKey a = makeKey(dir, "a"), b = makeKey(dir, "b", "ecdsa");
    const std::string file = dir.file("known_hosts");
    KnownHosts hosts(file);

    KnownHosts::Decision d = hosts.check("Station.Example", 2222, a.key);
    EXPECT_EQ(d.outcome, KnownHosts::Outcome::Recorded);
    EXPECT_EQ(d.message, "Host key of Station.Example port 2222 seen for the first time: ssh-ed25519 " + a.fingerprint +
                             ", recorded in " + file);
    // OpenSSH finds what was written.
    auto [found, text] = detail::runProgram({"/usr/bin/ssh-keygen", "-F", "[station.example]:2222", "-f", file});
    EXPECT_EQ(found, 0) << text;

    EXPECT_EQ(hosts.check("station.example", 2222, a.key).outcome, KnownHosts::Outcome::Known);
    // Another port is another server.
    EXPECT_EQ(hosts.check("station.example", 22, b.key).outcome, KnownHosts::Outcome::Recorded);
    EXPECT_NE(readBytes(file).find("\nstation.example ecdsa-sha2-nistp256 "), std::string::npos);

    d = hosts.check("station.example", 2222, b.key);
    EXPECT_EQ(d.outcome, KnownHosts::Outcome::Changed);
    EXPECT_EQ(d.message, "Host key of station.example port 2222 refused: it is not the key known for this server. "
                         "The server showed ecdsa-sha2-nistp256 " + b.fingerprint + "; " + file + " has ssh-ed25519 " +
                             a.fingerprint + ". Nothing was sent to the server: someone may be listening in between.");
    // The advice, followed as written, makes room for the new key.
    const std::string prefix = "If the server's key was changed on purpose, remove the old key with: ";
    ASSERT_EQ(d.advice.rfind(prefix, 0), 0u) << d.advice;
    const std::string command = d.advice.substr(prefix.size(), d.advice.find(" (the next run") - prefix.size());
    EXPECT_EQ(command, "ssh-keygen -R \"[station.example]:2222\" -f " + file);
    auto [removed, out] = detail::runProgram({"/usr/bin/ssh-keygen", "-R", "[station.example]:2222", "-f", file});
    EXPECT_EQ(removed, 0) << out;
    EXPECT_EQ(hosts.check("station.example", 2222, b.key).outcome, KnownHosts::Outcome::Recorded);
    EXPECT_EQ(hosts.check("station.example", 22, b.key).outcome, KnownHosts::Outcome::Known);
}

TEST(KnownHosts, LinesAsUsersWriteThem)
{
    TempDir dir;
    const RealKey a = makeKey(dir, "a"), b = makeKey(dir, "b");
    // A hashed entry, as ssh-keygen -H (and Debian's ssh by default) writes them.
    const std::string hashedFile = dir.file("hashed");
    writeBytes(hashedFile, "[hashed.example]:2200 " + a.line);
    auto [code, out] = detail::runProgram({"/usr/bin/ssh-keygen", "-H", "-f", hashedFile});
    ASSERT_EQ(code, 0) << out;
    const std::string hashed = readBytes(hashedFile);
    ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
    const std::string keyA = a.key.type + " " + KnownHosts::base64(a.key.blob);

    struct Case {
        const char* name;
        std::string text;
        const char* host;
        uint16_t port;
        KnownHosts::Outcome outcome;
    };
    using O = KnownHosts::Outcome;
    const Case cases[] = {
        {"hashed", hashed, "hashed.example", 2200, O::Known},
        {"hashed, other key", hashed, "hashed.example", 2200, O::Changed},
        {"hashed, other port", hashed, "hashed.example", 2201, O::Recorded},
        {"list and wildcard", "# comment\r\nold.example,*.station.example " + keyA + " me@home\r\n", "web.station.example",
         22, O::Known},
        {"excluded", "*.example,!web.example " + keyA + "\n", "web.example", 22, O::Recorded},
        {"question mark", "[10.0.0.?]:2222 " + keyA + "\n", "10.0.0.7", 2222, O::Known},
        {"revoked", "@revoked * " + keyA + "\n", "any.example", 22, O::Refused},
        {"certificate authority passed over", "@cert-authority * " + keyA + "\n", "any.example", 22, O::Recorded},
        {"broken lines passed over", "a.example\na.example ssh-ed25519 not*base64\n\n", "a.example", 22, O::Recorded},
        {"no final line end", "other.example " + keyA, "new.example", 22, O::Recorded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("known");
        writeBytes(file, c.text);
        const bool other = std::string(c.name).find("other key") != std::string::npos;
        EXPECT_EQ(KnownHosts(file).check(c.host, c.port, other ? b.key : a.key).outcome, c.outcome);
        if (c.outcome == O::Recorded) {
            // The new line stands on a line of its own.
            auto [found, text] = detail::runProgram({"/usr/bin/ssh-keygen", "-F",
                                                     KnownHosts::hostEntryName(c.host, c.port), "-f", file});
            EXPECT_EQ(found, 0) << text;
            EXPECT_NE(readBytes(file).find("\n" + KnownHosts::hostEntryName(c.host, c.port) + " "), std::string::npos);
        }
    }
}

// A file that cannot be read refuses every key; a key that cannot be recorded is accepted
// this time and says so.
TEST(KnownHosts, UnreadableAndUnwritableFiles)
{
    TempDir dir;
    const RealKey a = makeKey(dir, "a");
    fs::create_directories(dir.file("folder"));
    KnownHosts::Decision d = KnownHosts(dir.file("folder")).check("h.example", 22, a.key);
    EXPECT_EQ(d.outcome, KnownHosts::Outcome::Refused);
    EXPECT_NE(d.message.find("cannot be read"), std::string::npos) << d.message;

    d = KnownHosts(dir.file("missing/known_hosts")).check("h.example", 22, a.key);
    EXPECT_EQ(d.outcome, KnownHosts::Outcome::Unrecorded);
    EXPECT_NE(d.message.find("accepted this time"), std::string::npos) << d.message;
    EXPECT_NE(d.message.find(a.fingerprint), std::string::npos) << d.message;

    EXPECT_EQ(KnownHosts().check("h.example", 22, a.key).outcome, KnownHosts::Outcome::Unrecorded);
}

TEST(KnownHosts, FingerprintsAsSshKeygenPrintsThem)
{
    TempDir dir;
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        SCOPED_TRACE(type);
        const RealKey k = makeKey(dir, type, type);
        EXPECT_EQ(KnownHosts::sha256Fingerprint(k.key.blob), k.fingerprint);
        auto [code, listed] =
            detail::runProgram({"/usr/bin/ssh-keygen", "-l", "-E", "md5", "-f", dir.file(type) + ".pub"});
        EXPECT_NE(listed.find(KnownHosts::md5Fingerprint(k.key.blob)), std::string::npos) << listed;
    }
    std::string bytes;
    EXPECT_FALSE(KnownHosts::unbase64("abc", bytes));
    EXPECT_FALSE(KnownHosts::unbase64("ab!d", bytes));
    EXPECT_TRUE(KnownHosts::unbase64(KnownHosts::base64("xy"), bytes));
    EXPECT_EQ(bytes, "xy");
}

} // namespace
} // namespace skpush::test
