/*
 * Tests SettingsStore, the SQLite-backed settings store. The tests cover how section and value
 * names match, the order of names, defaults, reading, erasing and copying sections, Entries,
 * transactions, sharing the file with a second connection or a plain SQLite host, lock waits, file
 * modes, refusal of files that are not stores, and how store names and folders are chosen.
 * StoreFile supplies a temp folder and a store path that does not exist yet. StoreTest opens a
 * store on that path before each test body runs. ReleasingClock drives the lock-wait retries on
 * fake time, so no test actually sleeps through them.
 */
#include "testutil.h"

#include "platform/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

using namespace skpush;
using namespace skpush::test;

namespace {

using Names = std::vector<std::string>;

// Sorted, so that before-and-after listings compare equal whatever order directory_iteration
// yields; only direct entries are listed, so files and subfolders look the same here.
Names filesIn(const std::string& folder)
{
    Names out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A plain SQLite connection, as a host that writes the table itself would hold one.
class HostConnection {
public:
    explicit HostConnection(const std::string& path)
    {
        // Throwing with the path makes a test fail with a readable message instead of going on
        // with an unusable handle.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("host cannot open " + path);
    }
    ~HostConnection() { sqlite3_close(db_); }
    void exec(const std::string& sql)
    {
        char* msg = nullptr;
        // SQLite's error text is copied into a std::string before sqlite3_free releases it, and
        // "?" stands in when no text came back. Tests use the throw to show that the host's
        // statement was refused.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string text = msg ? msg : "?";
            sqlite3_free(msg);
            throw std::runtime_error(sql + ": " + text);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// A temp folder and the path of a store file in it (not yet created).
class StoreFile : public ::testing::Test {
protected:
    TempDir dir;
    // This initializer reads dir, so it depends on dir being declared first and therefore
    // constructed first.
    std::string file = dir.file("store.sqlite");
};

class StoreTest : public StoreFile {
protected:
    // This runs as a member initializer, after StoreFile's members exist, so every StoreTest body
    // starts with the store file already created at file.
    std::unique_ptr<SettingsStore> s = SettingsStore::open(file);

    Names names(const std::string& section)
    {
        // Starts empty, so an absent section comes back as an empty list: ReadSection leaves the
        // list alone in that case.
        Names list;
        s->ReadSection(section, list);
        return list;
    }
};

} // namespace

TEST_F(StoreTest, SectionAndIdentNamesIgnoreAsciiCaseOnly)
{
    s->WriteString("Main", "UploadServer", "ftp.example.com");
    EXPECT_EQ(s->ReadString("MAIN", "uploadserver"), "ftp.example.com");
    EXPECT_TRUE(s->ValueExists("main", "UPLOADSERVER"));

    // Another spelling writes the same value, not a second one.
    s->WriteString("mAiN", "uploadSERVER", "ftp2.example.com");
    EXPECT_EQ(names("Main"), Names{"UploadServer"});
    EXPECT_EQ(s->ReadString("Main", "UploadServer"), "ftp2.example.com");

    // Letters beyond ASCII are compared as they are.
    s->WriteString("Größe", "Äpfel", "1");
    // Folding only ASCII letters turns "Größe" into "GRößE", which is not "GRÖSSE", so this write
    // creates a second section rather than overwriting the first.
    s->WriteString("GRÖSSE", "äpfel", "2");
    EXPECT_EQ(s->ReadString("Größe", "Äpfel"), "1");
    EXPECT_EQ(s->ReadString("GRÖSSE", "äpfel"), "2");
    EXPECT_FALSE(s->ValueExists("Größe", "äpfel"));
    // "gRößE" differs from "Größe" only in ASCII letters, so it finds the first section.
    EXPECT_EQ(s->ReadString("gRößE", "Äpfel"), "1");

    s->DeleteKey("MAIN", "UPLOADserver");
    EXPECT_FALSE(s->ValueExists("Main", "UploadServer"));
}

TEST_F(StoreTest, ValueNamesKeepCreationOrderAndOverwritingKeepsThePosition)
{
    for (const char* n : {"zeta", "alpha", "mid", "beta"})
        s->WriteString("List", n, "");
    // The write overwrites the value in place and keeps the first spelling "alpha", as the list
    // check below shows.
    s->WriteString("list", "ALPHA", "changed");
    s->WriteString("List", "zeta", "");
    EXPECT_EQ(names("List"), (Names{"zeta", "alpha", "mid", "beta"}));
    EXPECT_EQ(s->ReadString("List", "alpha"), "changed");

    // A deleted name that comes back is a new one, at the end.
    s->DeleteKey("List", "zeta");
    s->WriteString("List", "zeta", "again");
    EXPECT_EQ(names("List"), (Names{"alpha", "mid", "beta", "zeta"}));
}

TEST_F(StoreTest, AnAbsentValueReadsAsTheDefaultButAnEmptyOneDoesNot)
{
    s->WriteString("Main", "empty", "");
    EXPECT_EQ(s->ReadString("Main", "missing", "dflt"), "dflt");
    EXPECT_EQ(s->ReadString("Nowhere", "missing", "dflt"), "dflt");
    EXPECT_EQ(s->ReadString("Main", "missing"), "");
    EXPECT_EQ(s->ReadString("Main", "empty", "dflt"), "");
    EXPECT_TRUE(s->ValueExists("Main", "empty"));
    EXPECT_FALSE(s->ValueExists("Main", "missing"));

    // Values are kept as they are: blanks, line breaks, non-ASCII text.
    const std::string odd = "  two\nlines\r\n\ttab ünïcödé  ";
    s->WriteString("Main", "odd", odd);
    EXPECT_EQ(s->ReadString("Main", "odd"), odd);
}

TEST_F(StoreTest, ReadSectionReplacesTheListOnlyWhenTheSectionExists)
{
    Names list{"kept", "as", "is"};
    // An absent section leaves the caller's list exactly as it was, rather than clearing it.
    s->ReadSection("Absent", list);
    EXPECT_EQ(list, (Names{"kept", "as", "is"}));

    s->WriteString("Files", "a.htm", "");
    s->WriteString("Files", "b.htm", "");
    s->ReadSection("FILES", list);
    EXPECT_EQ(list, (Names{"a.htm", "b.htm"}));

    // Once erased the section is absent again.
    s->EraseSection("files");
    list = {"kept"};
    s->ReadSection("Files", list);
    EXPECT_EQ(list, Names{"kept"});
}

TEST_F(StoreTest, EraseSectionRemovesOnlyThatSectionAndAnAbsentOneIsNoError)
{
    s->WriteString("Keep", "a", "1");
    s->WriteString("Gone", "a", "1");
    s->WriteString("Gone", "b", "2");
    EXPECT_NO_THROW(s->EraseSection("Never there"));
    s->EraseSection("GONE");
    EXPECT_FALSE(s->ValueExists("Gone", "a"));
    EXPECT_FALSE(s->ValueExists("Gone", "b"));
    EXPECT_EQ(s->ReadString("Keep", "a"), "1");
    EXPECT_NO_THROW(s->EraseSection("Gone"));
    EXPECT_NO_THROW(s->DeleteKey("Gone", "a"));
}

TEST_F(StoreTest, CopySectionNamesAddsTheNamesInOrderWithEmptyValues)
{
    s->WriteString("From", "c", "3");
    s->WriteString("From", "a", "1");
    s->WriteString("From", "b", "2");
    s->WriteString("To", "z", "kept");
    s->WriteString("To", "A", "cleared");

    s->CopySectionNames("from", "TO");
    // Names already there keep their place (and their spelling); the others follow in order.
    EXPECT_EQ(names("To"), (Names{"z", "A", "c", "b"}));
    EXPECT_EQ(s->ReadString("To", "z"), "kept");
    for (const char* n : {"a", "b", "c"})
        EXPECT_EQ(s->ReadString("To", n, "absent"), "") << n;
    // The source is untouched.
    EXPECT_EQ(names("From"), (Names{"c", "a", "b"}));
    EXPECT_EQ(s->ReadString("From", "a"), "1");

    // Copying an absent section creates nothing.
    s->CopySectionNames("Absent", "New");
    Names list{"untouched"};
    s->ReadSection("New", list);
    EXPECT_EQ(list, Names{"untouched"});
}

TEST_F(StoreTest, EntriesListSectionsByCreationAndValuesWithin)
{
    s->WriteString("Second", "x", "1");
    s->WriteString("First", "y", "2");
    s->WriteString("second", "z", "3");
    s->WriteString("Third", "w", "4");
    s->WriteString("FIRST", "v", "5");
    s->WriteString("Second", "X", "overwritten");

    const auto entries = s->Entries();
    std::vector<std::string> got;
    for (const auto& e : entries)
        got.push_back(e.section + "/" + e.ident + "=" + e.value);
    // Sections are grouped in the order they were first created: Second, then First, then Third.
    // Within a group, each value keeps its creation position and the section spelling it was
    // written with, so X overwrote x in its slot.
    EXPECT_EQ(got, (Names{"Second/x=overwritten", "second/z=3", "First/y=2", "FIRST/v=5", "Third/w=4"}));

    // A section erased and written again counts as new.
    s->EraseSection("Second");
    s->WriteString("Second", "n", "6");
    got.clear();
    for (const auto& e : s->Entries())
        got.push_back(e.section + "/" + e.ident);
    EXPECT_EQ(got, (Names{"First/y", "FIRST/v", "Third/w", "Second/n"}));
}

TEST_F(StoreTest, ATransactionIsSeenByOthersOnlyOnceCommitted)
{
    auto other = SettingsStore::open(file);
    s->WriteString("Main", "before", "1");
    {
        SettingsStore::Transaction tx(*s);
        s->WriteString("Main", "before", "2");
        s->WriteString("Main", "added", "x");
        s->EraseSection("Other");
        EXPECT_EQ(s->ReadString("Main", "added"), "x");
        // The other connection still sees the last committed state while this transaction is open.
        EXPECT_EQ(other->ReadString("Main", "before"), "1");
        EXPECT_FALSE(other->ValueExists("Main", "added"));
    } // dropped without commit
    // The transaction was destroyed without commit, so all three of its changes are gone,
    // including the erase of "Other".
    EXPECT_EQ(s->ReadString("Main", "before"), "1");
    EXPECT_FALSE(s->ValueExists("Main", "added"));
    EXPECT_EQ(names("Main"), Names{"before"});

    {
        SettingsStore::Transaction tx(*s);
        s->WriteString("Main", "added", "y");
        tx.commit();
    }
    EXPECT_EQ(other->ReadString("Main", "added"), "y");
}

TEST_F(StoreTest, ASecondConnectionAndAPlainSqliteHostSeeEachOthersWrites)
{
    auto second = SettingsStore::open(file);
    s->WriteString("Main", "k", "from first");
    EXPECT_EQ(second->ReadString("main", "K"), "from first");
    second->WriteString("Main", "k", "from second");
    EXPECT_EQ(s->ReadString("Main", "k"), "from second");

    // A host that writes the table directly, in its own spelling.
    HostConnection host(file);
    // The host spells the section 'MAIN', and the store still finds the row, because its name
    // matching ignores ASCII case.
    host.exec("UPDATE setting SET value = 'from host' WHERE section = 'MAIN' AND ident = 'k'");
    host.exec("INSERT INTO setting (section, ident, value) VALUES ('main', 'NEW', 'v')");
    EXPECT_EQ(s->ReadString("Main", "k"), "from host");
    EXPECT_EQ(names("Main"), (Names{"k", "NEW"}));
    // The host's insert clashes, up to ASCII case, with the row just added; the test expects
    // HostConnection::exec to throw.
    EXPECT_THROW(host.exec("INSERT INTO setting (section, ident) VALUES ('MAIN', 'new')"), std::runtime_error);
}

TEST_F(StoreTest, AWriteWaitsForTheHostsWriteTransactionToCommit)
{
    s->WriteString("Main", "k", "old");
    enum Way { Write, Transaction };
    for (Way way : {Write, Transaction}) {
        SCOPED_TRACE(way == Write ? "WriteString" : "Transaction");
        std::promise<bool> locked;
        std::string hostError;
        // Host thread: it holds an immediate write transaction with an uncommitted change for 300
        // ms while the main thread reads and writes.
        std::thread host([&] {
            bool signalled = false;
            try {
                HostConnection db(file);
                db.exec("BEGIN IMMEDIATE");
                db.exec("UPDATE setting SET value = 'host' WHERE section = 'Main' AND ident = 'k'");
                // signalled is set only after set_value. This way the catch does not set the
                // promise a second time, which std::promise would refuse.
                locked.set_value(true);
                signalled = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                db.exec("COMMIT");
            } catch (const std::exception& e) {
                hostError = e.what();
                if (!signalled)
                    locked.set_value(false);
            }
        });
        // Blocks until the host either holds the lock or has failed. On failure the thread is
        // joined before FAIL returns, so no joinable thread is left running.
        if (!locked.get_future().get()) {
            host.join();
            FAIL() << "the host could not take the write lock: " << hostError;
        }
        // Reads are not held up and see what was committed before.
        EXPECT_EQ(s->ReadString("Main", "k"), way == Write ? "old" : "run");
        try {
            if (way == Write) {
                s->WriteString("Main", "k", "run");
            } else {
                SettingsStore::Transaction tx(*s);
                s->WriteString("Main", "k", "run");
                tx.commit();
            }
        } catch (const StoreError& e) {
            ADD_FAILURE() << "the write gave up: " << e.what();
        }
        host.join();
        EXPECT_EQ(hostError, "");
        // The run's write came after the host's.
        EXPECT_EQ(s->ReadString("Main", "k"), "run");
    }
}

TEST_F(StoreFile, OpeningCreatesTheFolderAndAStoreKeepsItsValues)
{
    // None of a/b/c exists yet; opening must create the whole chain of folders.
    const std::string nested = dir.file("a/b/c/store.sqlite");
    {
        auto s = SettingsStore::open(nested);
        EXPECT_EQ(s->path(), nested);
        s->WriteString("Main", "k", "v");
    }
    auto again = SettingsStore::open(nested);
    EXPECT_EQ(again->ReadString("Main", "k"), "v");
}

// The store holds passwords: a store file made here is for its owner only, and so are the
// files SQLite keeps beside it; a store file the host made keeps its mode.
TEST_F(StoreFile, ANewStoreFileIsForItsOwnerOnly)
{
    const auto modeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Only the nine permission bits are compared, so file-type bits do not get in the way.
        return st.st_mode & 0777;
    };
    // With umask 022 a file created the default way would get 0644, so 0600 shows that the store
    // set the mode itself.
    const mode_t oldMask = ::umask(022);
    const std::string made = dir.file("made.sqlite");
    {
        auto s = SettingsStore::open(made);
        s->WriteString("Connections", "FTPPassword", "secret");
        // This checks every file in the folder while the connection is still open, so any files
        // SQLite keeps beside the store are checked too.
        for (const Names::value_type& f : filesIn(dir.path))
            EXPECT_EQ(modeOf(dir.file(f)), 0600u) << f;
    }
    const std::string hosts = dir.file("hosts.sqlite");
    // An empty file made by the host, with mode 0640, which the store must leave as it is.
    writeBytes(hosts, "");
    ::chmod(hosts.c_str(), 0640);
    SettingsStore::open(hosts)->WriteString("Main", "k", "v");
    EXPECT_EQ(modeOf(hosts), 0640u);
    ::umask(oldMask);
}

TEST_F(StoreFile, AFileThatIsNotAStoreIsRefusedAndLeftAsItIs)
{
    // A fixed seed makes the noise the same on every run.
    std::mt19937 rng(1234);
    std::string noise(8192, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    std::string cut;
    {
        const std::string real = dir.file("real.sqlite");
        {
            auto s = SettingsStore::open(real);
            for (int i = 0; i < 200; ++i)
                s->WriteString("Main", "k" + std::to_string(i), std::string(50, 'x'));
        }
        // This keeps the first 2048 bytes of a real store holding 200 values. The check below
        // confirms the cut still starts with SQLite's header, so the case is a cut-short database
        // and not mere noise.
        cut = readBytes(real).substr(0, 2048);
        std::filesystem::remove(real);
    }
    ASSERT_EQ(cut.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
    std::string foreign;
    {
        const std::string other = dir.file("other.sqlite");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        // A valid SQLite database that has no setting table.
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE stations (name TEXT); INSERT INTO stations VALUES ('EGLL');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        foreign = readBytes(other);
        std::filesystem::remove(other);
    }

    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an INI text", "[Main]\r\nUploadServer=ftp.example.com\r\n"},
        {"one short line", "hello"},
        {"random bytes", noise},
        {"a store cut short", cut},
        {"another program's database", foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file, c.bytes);
        // Taken before the open, so the check after it shows that a refused open leaves no extra
        // files behind.
        const Names before = filesIn(dir.path);
        try {
            SettingsStore::open(file);
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            // The error message has to name the refused file.
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
        EXPECT_EQ(readBytes(file), c.bytes);
        EXPECT_EQ(filesIn(dir.path), before);
    }
}

TEST(StoreName, MarkerFilesInTheProgramFolderChooseTheStore)
{
    const struct {
        Names markers;
        const char* expected;
    } cases[] = {
        {{}, "skorvelftp.ini"},
        {{"2sk.txt"}, "skorvelftp2.ini"},
        {{"3sk.txt", "5sk.txt"}, "skorvelftp3.ini"},
        {{"10sk.txt"}, "skorvelftp10.ini"},
        {{"9sk.txt", "10sk.txt"}, "skorvelftp9.ini"},
        {{"1sk.txt", "11sk.txt", "sk.txt"}, "skorvelftp.ini"},
    };
    // The expectations show that among 2sk.txt to 10sk.txt the smallest number wins: 3 over 5 and
    // 9 over 10. The markers 1sk.txt, 11sk.txt and sk.txt choose nothing. Each case gets a fresh
    // folder.
    for (const auto& c : cases) {
        TempDir dir;
        std::string shown;
        for (const auto& m : c.markers) {
            writeTextLines(dir.file(m), {});
            shown += m + " ";
        }
        EXPECT_EQ(storeNameFor(dir.path), c.expected) << shown;
    }
    // A folder of that name is no marker.
    TempDir dir;
    std::filesystem::create_directory(dir.file("4sk.txt"));
    EXPECT_EQ(storeNameFor(dir.path), "skorvelftp.ini");
}

TEST(StoreName, TheStoreFolderComesFromTheEnvironment)
{
    const struct {
        const char *storeDir, *xdg, *home, *expected;
    } cases[] = {
        {"/srv/stores", "/x/cfg", "/home/u", "/srv/stores/"},
        {"/srv/stores/", "/x/cfg", "/home/u", "/srv/stores/"},
        {"", "/x/cfg", "/home/u", "/x/cfg/skorvel/"},
        {"", "/x/cfg/", "/home/u", "/x/cfg/skorvel/"},
        {"", "", "/home/u", "/home/u/.config/skorvel/"},
        {"", "", "/home/u/", "/home/u/.config/skorvel/"},
    };
    // Order of precedence: SKPUSH_STORE_DIR, then XDG_CONFIG_HOME plus "skorvel", then HOME plus
    // ".config/skorvel". An empty variable is passed over, and the result always ends in exactly
    // one slash.
    for (const auto& c : cases) {
        ScopedEnv a("SKPUSH_STORE_DIR", c.storeDir), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(storeDirectory(), c.expected) << c.storeDir << " | " << c.xdg << " | " << c.home;
    }

    ScopedEnv a("SKPUSH_STORE_DIR", "/srv/stores");
    // A plain name gets ".sqlite" appended inside the store folder.
    EXPECT_EQ(storePath("skorvelftp.ini"), "/srv/stores/skorvelftp.ini.sqlite");
    EXPECT_EQ(storePath("skorvelftp10.ini"), "/srv/stores/skorvelftp10.ini.sqlite");
    // A name with a separator is the file itself.
    EXPECT_EQ(storePath("/tmp/elsewhere.db"), "/tmp/elsewhere.db");
    EXPECT_EQ(storePath("sub/elsewhere.db"), "sub/elsewhere.db");
}

namespace {

// A clock whose pauses are the host's chance to let go: the lock is released at the pause
// the test names (0: never), and the pauses are counted.
class ReleasingClock final : public Clock {
public:
    // Time moves only when sleep is called, so a 60-second wait costs no real time.
    int64_t ticks() override { return now_; }
    WallTime wallNow() override { return WallTime{}; }
    void sleep(int64_t ms) override
    {
        now_ += ms;
        // pauses is incremented before the comparison, so it is at least 1 there and a releaseAt
        // of 0 never matches.
        if (++pauses == releaseAt && lock)
            lock->release();
    }
    // Resets the count and the target for each new wait being checked.
    void expect(StoreLock& l, int at)
    {
        lock = &l;
        releaseAt = at;
        pauses = 0;
    }
    StoreLock* lock = nullptr;
    int releaseAt = 0;
    int pauses = 0;

private:
    int64_t now_ = 0;
};

} // namespace

// A run waits for a host that keeps the store locked past the busy time-out: every kind of
// write is tried again until the lock goes, or gives up with the busy error after the limit.
TEST_F(StoreTest, WritesWaitForALockHeldPastTheBusyTimeOutUpToTheirLimit)
{
    using Op = std::function<void(SettingsStore&)>;
    const std::pair<const char*, Op> ops[] = {
        {"WriteString", [](SettingsStore& st) { st.WriteString("Main", "k", "run"); }},
        {"EraseSection", [](SettingsStore& st) { st.EraseSection("Agenda"); }},
        {"Transaction", [](SettingsStore& st) {
             SettingsStore::Transaction tx(st);
             st.WriteString("Main", "k", "run");
             tx.commit();
         }}};
    // A short busy time-out, so that SQLite's own waiting gives up quickly and the store's retry
    // loop around the clock does the waiting.
    s->setBusyTimeout(10);
    ReleasingClock clock;
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        {
            StoreLock lock(file);
            // The lock is released at the third pause, so the write must succeed after exactly
            // three pauses.
            clock.expect(lock, 3);
            s->setLockWait(clock, 60000, 1000, 120000);
            EXPECT_NO_THROW(op(*s));
            EXPECT_EQ(clock.pauses, 3);
        }
        {
            StoreLock lock(file);
            clock.expect(lock, 0);
            // The expectations tie these numbers together: a 5000 limit with 1000 between tries
            // gives the five pauses checked below before the busy error.
            s->setLockWait(clock, 5000, 1000, 120000);
            try {
                op(*s);
                ADD_FAILURE() << "a store locked for good was written";
            } catch (const StoreError& e) {
                EXPECT_TRUE(e.busy()) << e.what();
            }
            EXPECT_EQ(clock.pauses, 5);
            // Cleared before the StoreLock is destroyed, so the clock keeps no pointer to it.
            clock.lock = nullptr;
        }
    }
    // The waits of a run have a budget in all: once it is spent, nothing more is waited for.
    StoreLock lock(file);
    s->setLockWait(clock, 5000, 1000, 7000);
    // With 7000 in total: the first write pauses 5 times and uses 5000, the second gets the 2
    // pauses that remain, and the third waits not at all.
    for (int pauses : {5, 2, 0}) {
        clock.expect(lock, 0);
        EXPECT_THROW(s->WriteString("Main", "k", "run"), StoreError);
        EXPECT_EQ(clock.pauses, pauses);
    }
    clock.lock = nullptr;
}
