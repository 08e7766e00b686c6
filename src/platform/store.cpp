/*
 * Keeps the host's settings in one SQLite table of (section, ident, value) rows. open makes the
 * file owner-only, refuses another program's database, then sets write-ahead logging and the
 * schema. copyOf instead copies the file into an in-memory database in one backup step. Each read
 * and write runs a cached prepared statement through the Stmt wrapper inside waiting(), which
 * retries busy errors as setLockWait allows. Writes do nothing once frozen_ is set, and
 * Transaction brackets several operations between BEGIN IMMEDIATE and COMMIT.
 */
#include "platform/store.h"

#include "platform/clock.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace skpush {

namespace {

// Case-insensitive names use SQLite's NOCASE collation (ASCII letters), which any SQLite
// client understands, so a host may also write the table directly.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS setting ("
    " id INTEGER PRIMARY KEY,"
    " section TEXT NOT NULL COLLATE NOCASE,"
    " ident TEXT NOT NULL COLLATE NOCASE,"
    " value TEXT NOT NULL DEFAULT '',"
    " UNIQUE (section, ident));";

// SQLite itself retries a locked database this long before it reports busy; waiting() adds its own
// retries on top.
const int kBusyTimeoutMs = 5000;

// Extended result codes are switched on, so the low byte is masked to find the primary code;
// SQLITE_BUSY_SNAPSHOT, for instance, still counts as busy.
bool isBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// A new store file is made here, with the owner's permissions only; SQLite gives its journal
// and write-ahead files the permissions of the database file. An existing file is left as
// it is.
void createPrivateFile(const std::string& path)
{
    // O_EXCL leaves an existing file untouched, and O_NOFOLLOW refuses a symbolic link as the last
    // component. The umask can only take bits away from 0600, so the owner keeps sole access.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw StoreError("Settings store " + path + " cannot be opened: " + std::strerror(errno));
}

// Borrows a statement owned by cache_ without finalizing it; the destructor resets it and clears
// its bindings so the next use of the same cached statement starts fresh.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() { sqlite3_reset(s_); sqlite3_clear_bindings(s_); }
    Stmt& bind(int i, const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string need not outlive the
        // call. Passing the size keeps embedded NUL bytes.
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return sqlite3_step(s_); }
    std::string column(int i)
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
        // Text is fetched before its byte count, and a NULL column becomes an empty string.
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
    }

private:
    sqlite3_stmt* s_;
};

} // namespace

// Only A–Z are changed, the letters NOCASE folds; other bytes, UTF-8 included, pass through, so
// "Host" becomes "host" and "É" stays.
std::string asciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

SettingsStore::SettingsStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

// Every cached statement is finalized first, because sqlite3_close refuses a connection that still
// has unfinalized statements.
SettingsStore::~SettingsStore()
{
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

std::unique_ptr<SettingsStore> SettingsStore::open(const std::string& path)
{
    const std::string folder = folderOf(path);
    if (!folder.empty())
        makeFolders(folder);
    // The file is created here, before SQLite can create it with default permissions.
    createPrivateFile(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 may hand back a handle even on failure; its message is taken before
        // closing it.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw StoreError("Settings store " + path + " cannot be opened: " + msg);
    }
    // The store owns db from here on, so its destructor closes the connection if a later step
    // throws.
    std::unique_ptr<SettingsStore> store(new SettingsStore(db, path));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    try {
        // Another program's database is not taken over: a file with tables but without ours
        // is refused. An empty file becomes a new store.
        if (!store->isStoreOrEmpty())
            throw StoreError("the file holds another database, not a settings store");
        // Write-ahead logging lets the host read and write while a run holds the file open.
        // When the host holds it in another mode the switch is refused; the rollback journal
        // is just as safe, so the store goes on in that mode.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // FULL syncs at each commit, so a committed setting survives a power loss.
        store->exec("PRAGMA synchronous=FULL");
        store->exec(kSchema);
    } catch (const StoreError& e) {
        throw StoreError("Settings store " + path + " cannot be opened: " + e.what());
    }
    return store;
}

std::unique_ptr<SettingsStore> SettingsStore::copyOf(const std::string& path)
{
    auto refuse = [&](const std::string& why, bool busy = false) {
        return StoreError("Settings store " + path + " cannot be read: " + why, busy);
    };
    if (!fileExists(path))
        throw refuse("there is no such file");
    // Opened for writing where that is allowed, though nothing is written: the last connection
    // to close then takes the write-ahead log files with it, as it found none.
    sqlite3* db = nullptr;
    // It tries read-write first and falls back to read-only when writing is not allowed.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    }
    if (rc != SQLITE_OK) {
        const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw refuse(msg);
    }
    // A stack object: its destructor closes the file's connection whether copyOf returns or
    // throws.
    SettingsStore file(db, path);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    try {
        if (!file.isStoreOrEmpty())
            throw StoreError("the file holds another database, not a settings store");
    } catch (const StoreError& e) {
        throw refuse(e.what(), e.busy());
    }
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(memory);
        throw refuse("out of memory");
    }
    // The copy owns the memory database at once, so it is closed if the backup below fails.
    std::unique_ptr<SettingsStore> copy(new SettingsStore(memory, path));
    sqlite3_backup* backup = sqlite3_backup_init(memory, "main", db, "main");
    if (!backup)
        throw refuse(sqlite3_errmsg(memory));
    // A page count of -1 copies every page in one step, under one read transaction, so the copy
    // shows a single consistent state of the file.
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        throw refuse(sqlite3_errstr(rc), isBusy(rc));
    // The schema is applied to the copy, so an empty file still yields a usable setting table.
    copy->exec(kSchema);
    return copy;
}

// Lists the table names: with no tables it returns true, with a "setting" table true, and with
// only other tables, e.g. "users", false.
bool SettingsStore::isStoreOrEmpty()
{
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &q, nullptr) != SQLITE_OK)
        fail("Settings store");
    bool tables = false, ours = false;
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        tables = true;
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        if (name && std::string(name) == "setting")
            ours = true;
    }
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE)
        fail("Settings store");
    return ours || !tables;
}

void SettingsStore::fail(const char* what)
{
    // The busy flag comes from the extended code, which isBusy reduces to its primary code.
    throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_), isBusy(sqlite3_extended_errcode(db_)));
}

void SettingsStore::exec(const char* sql)
{
    char* err = nullptr;
    // sqlite3_exec's own message is preferred when it set one; either way the buffer is freed.
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw StoreError(msg, isBusy(rc));
    }
}

void SettingsStore::setBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void SettingsStore::setLockWait(Clock& clock, int64_t limitMs, int64_t retryMs, int64_t budgetMs)
{
    // spentMs starts again at zero, so each call gives a fresh budget.
    wait_ = {&clock, limitMs, retryMs, budgetMs, 0};
}

template <typename F>
auto SettingsStore::waiting(const F& f) -> decltype(f())
{
    const int64_t first = wait_.clock ? wait_.clock->ticks() : 0;
    bool waited = false;
    // The time an operation waited counts against the run's budget, however it ended.
    struct Spend {
        LockWait& w;
        const int64_t first;
        const bool& waited;
        ~Spend()
        {
            if (waited)
                w.spentMs += w.clock->ticks() - first;
        }
    } spend{wait_, first, waited};
    while (true) {
        try {
            return f();
        } catch (const StoreError& e) {
            // A non-busy error, or no clock set, ends the call with no retry.
            if (!e.busy() || !wait_.clock)
                throw;
            const int64_t elapsed = wait_.clock->ticks() - first;
            // With limit 10000, budget 30000 and 25000 already spent, the retries stop once 5000
            // ms have passed. Once the budget is used up, the first busy failure is rethrown at
            // once.
            if (elapsed >= wait_.limitMs || wait_.spentMs + elapsed >= wait_.budgetMs)
                throw;
        }
        waited = true;
        wait_.clock->sleep(wait_.retryMs);
    }
}

sqlite3_stmt* SettingsStore::prepare(const char* sql)
{
    // The cache compares pointers, not text, so callers pass string literals, each of which is
    // prepared only once.
    for (auto& [s, stmt] : cache_)
        if (s == sql)
            return stmt;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
        fail("Settings store");
    cache_.emplace_back(sql, stmt);
    return stmt;
}

std::string SettingsStore::ReadString(const std::string& section, const std::string& ident, const std::string& def)
{
    return waiting([&] {
        Stmt q(prepare("SELECT value FROM setting WHERE section = ?1 AND ident = ?2"));
        q.bind(1, section).bind(2, ident);
        const int rc = q.step();
        if (rc == SQLITE_ROW)
            return q.column(0);
        if (rc != SQLITE_DONE)
            fail("Settings store read");
        return def;
    });
}

void SettingsStore::WriteString(const std::string& section, const std::string& ident, const std::string& value)
{
    waiting([&] {
        if (frozen_)
            return;
        // The upsert updates the existing row in place, so its id, and so its position in creation
        // order, stays the same.
        Stmt q(prepare("INSERT INTO setting (section, ident, value) VALUES (?1, ?2, ?3)"
                       " ON CONFLICT (section, ident) DO UPDATE SET value = excluded.value"));
        q.bind(1, section).bind(2, ident).bind(3, value);
        if (q.step() != SQLITE_DONE)
            fail("Settings store write");
    });
}

void SettingsStore::ReadSection(const std::string& section, std::vector<std::string>& list)
{
    waiting([&] {
        Stmt q(prepare("SELECT ident FROM setting WHERE section = ?1 ORDER BY id"));
        q.bind(1, section);
        std::vector<std::string> names;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            names.push_back(q.column(0));
        if (rc != SQLITE_DONE)
            fail("Settings store read");
        // An empty result leaves the list untouched, so a missing section and an empty one look
        // alike here.
        if (!names.empty())
            list = std::move(names);
    });
}

void SettingsStore::EraseSection(const std::string& section)
{
    waiting([&] {
        if (frozen_)
            return;
        Stmt q(prepare("DELETE FROM setting WHERE section = ?1"));
        q.bind(1, section);
        if (q.step() != SQLITE_DONE)
            fail("Settings store erase");
    });
}

bool SettingsStore::ValueExists(const std::string& section, const std::string& ident)
{
    return waiting([&] {
        Stmt q(prepare("SELECT 1 FROM setting WHERE section = ?1 AND ident = ?2"));
        q.bind(1, section).bind(2, ident);
        const int rc = q.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            fail("Settings store read");
        return rc == SQLITE_ROW;
    });
}

void SettingsStore::DeleteKey(const std::string& section, const std::string& ident)
{
    waiting([&] {
        if (frozen_)
            return;
        Stmt q(prepare("DELETE FROM setting WHERE section = ?1 AND ident = ?2"));
        q.bind(1, section).bind(2, ident);
        if (q.step() != SQLITE_DONE)
            fail("Settings store delete");
    });
}

void SettingsStore::CopySectionNames(const std::string& from, const std::string& to)
{
    waiting([&] {
        if (frozen_)
            return;
        // Names already in `to` keep their rows and positions but have their values set to empty;
        // new names are inserted in the order of `from`.
        Stmt q(prepare("INSERT INTO setting (section, ident, value)"
                       " SELECT ?2, ident, '' FROM setting WHERE section = ?1 ORDER BY id"
                       " ON CONFLICT (section, ident) DO UPDATE SET value = ''"));
        q.bind(1, from).bind(2, to);
        if (q.step() != SQLITE_DONE)
            fail("Settings store copy");
    });
}

std::vector<SettingsStore::Entry> SettingsStore::Entries()
{
    return waiting([&] {
        // A section takes the place of its oldest value; its values follow in creation order.
        Stmt q(prepare("SELECT s.section, s.ident, s.value FROM setting s"
                       " JOIN (SELECT section, MIN(id) AS first FROM setting GROUP BY section) f"
                       " ON s.section = f.section ORDER BY f.first, s.id"));
        std::vector<Entry> out;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            out.push_back({q.column(0), q.column(1), q.column(2)});
        if (rc != SQLITE_DONE)
            fail("Settings store read");
        return out;
    });
}

std::unordered_map<std::string, std::string> SettingsStore::ReadSectionValues(const std::string& section)
{
    return waiting([&] {
        Stmt q(prepare("SELECT ident, value FROM setting WHERE section = ?1"));
        q.bind(1, section);
        std::unordered_map<std::string, std::string> out;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            out.emplace(asciiLower(q.column(0)), q.column(1));
        if (rc != SQLITE_DONE)
            fail("Settings store read");
        return out;
    });
}

SettingsStore::Transaction::Transaction(SettingsStore& store) : store_(store)
{
    // IMMEDIATE takes the write lock at once (waiting up to the busy time-out), so nothing
    // read inside the transaction can change before it commits.
    try {
        // Taking the lock is also retried through waiting(), so a host holding the store delays
        // the transaction rather than failing it.
        store_.waiting([this] { store_.exec("BEGIN IMMEDIATE"); });
    } catch (const StoreError& e) {
        throw StoreError(std::string("Settings store: ") + e.what(), e.busy());
    }
}

SettingsStore::Transaction::~Transaction()
{
    // Rolls back unless commit succeeded; an error from the rollback is ignored.
    if (!done_)
        sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SettingsStore::Transaction::commit()
{
    try {
        store_.waiting([this] { store_.exec("COMMIT"); });
    } catch (const StoreError& e) {
        throw StoreError(std::string("Settings store: ") + e.what(), e.busy());
    }
    // done_ is set only after COMMIT succeeds, so a failed commit is still rolled back by the
    // destructor.
    done_ = true;
}

std::string storeDirectory()
{
    if (const char* d = std::getenv("SKPUSH_STORE_DIR"); d && *d)
        return withSeparator(d);
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return withSeparator(joinPath(x, "skorvel"));
    const char* home = std::getenv("HOME");
    // With HOME unset or empty, the path is relative: ./.config/skorvel.
    return withSeparator(joinPath(joinPath(home && *home ? home : ".", ".config"), "skorvel"));
}

std::string storeNameFor(const std::string& location)
{
    // location is joined directly to the marker name, so it must end with a separator. With
    // /opt/p/3sk.txt present and no 2sk.txt, the result is "skorvelftp3.ini"; the lowest n found
    // wins.
    for (int n = 2; n <= 10; ++n)
        if (fileExists(location + std::to_string(n) + "sk.txt"))
            return "skorvelftp" + std::to_string(n) + ".ini";
    return "skorvelftp.ini";
}

std::string storePath(const std::string& name)
{
    // Any '/' makes the name a path to be used as given.
    if (name.find('/') != std::string::npos)
        return name;
    // "skorvelftp.ini" becomes <storeDirectory()>skorvelftp.ini.sqlite.
    return storeDirectory() + name + ".sqlite";
}

} // namespace skpush
