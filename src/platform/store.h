// The settings store shared with the host: sections of named string values, section and
// ident names case-insensitive, value names kept in creation order (overwriting keeps the
// position). Kept in an SQLite database so that the host may write while a run reads.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace skpush {

class Clock;

class StoreError : public std::runtime_error {
public:
    explicit StoreError(const std::string& what, bool busy = false) : std::runtime_error(what), busy_(busy) {}
    // Another program holds the store's lock: the same operation may succeed later.
    bool busy() const { return busy_; }

private:
    bool busy_;
};

class SettingsStore {
public:
    struct Entry {
        std::string section, ident, value;
    };

    // Opens the database file, creating it (and its folder) when it does not exist; a file
    // created here is readable and writable by its owner only, for it holds passwords. A file
    // that is not a store (not a database, or another program's database), or that cannot be
    // read, raises StoreError and is left as it is.
    static std::unique_ptr<SettingsStore> open(const std::string& path);
    // A copy of the store file as it is now, in memory, read in one step (all of it as one
    // transaction saw it). The file is neither created nor written; what is written to the
    // copy stays in memory. A file that is missing or not a store raises StoreError.
    static std::unique_ptr<SettingsStore> copyOf(const std::string& path);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::string& path() const { return path_; }

    // How long an operation waits for a lock another program holds before it fails with a
    // busy StoreError (5 s unless set).
    void setBusyTimeout(int ms);
    // Beyond that time-out: an operation that finds the store busy is tried again every
    // `retryMs` until `limitMs` have passed since its first try, on the clock's time and
    // pauses (a run waits so for a host that keeps the store locked; without it, the busy
    // error comes after the time-out). All the waits together take at most `budgetMs`: once
    // that is spent, an operation is tried once more and no longer waited for.
    void setLockWait(Clock& clock, int64_t limitMs, int64_t retryMs, int64_t budgetMs);
    // From now on nothing is written: writes, erasures and copies do nothing (after Kill).
    void freeze() { frozen_ = true; }

    std::string ReadString(const std::string& section, const std::string& ident, const std::string& def = "");
    void WriteString(const std::string& section, const std::string& ident, const std::string& value);
    // Replaces the list with the value names of the section, in order; leaves it alone when
    // the section does not exist.
    void ReadSection(const std::string& section, std::vector<std::string>& list);
    void EraseSection(const std::string& section);
    bool ValueExists(const std::string& section, const std::string& ident);
    void DeleteKey(const std::string& section, const std::string& ident);

    // The value names of `from` as empty values of `to`, in one statement.
    void CopySectionNames(const std::string& from, const std::string& to);
    // Every entry, sections in the order they were created, values in creation order.
    std::vector<Entry> Entries();
    // The values of one section in one read, keyed by their names in lower case (names
    // compare without regard to ASCII case).
    std::unordered_map<std::string, std::string> ReadSectionValues(const std::string& section);

    // Several operations as one: nothing of them is seen by the host until commit, and
    // nothing stays when the transaction is dropped without commit.
    class Transaction {
    public:
        explicit Transaction(SettingsStore& store);
        ~Transaction();
        void commit();

    private:
        SettingsStore& store_;
        bool done_ = false;
    };

private:
    SettingsStore(sqlite3* db, std::string path);
    // f, tried again while the store is busy, as the lock wait says.
    template <typename F>
    auto waiting(const F& f) -> decltype(f());
    sqlite3_stmt* prepare(const char* sql);
    [[noreturn]] void fail(const char* what);
    bool isStoreOrEmpty();
    void exec(const char* sql);

    sqlite3* db_;
    std::string path_;
    std::vector<std::pair<const char*, sqlite3_stmt*>> cache_;
    bool frozen_ = false;
    struct LockWait {
        Clock* clock = nullptr;
        int64_t limitMs = 0, retryMs = 0, budgetMs = 0;
        int64_t spentMs = 0;
    } wait_;
};

// The text with the ASCII capitals made small: how the store compares names.
std::string asciiLower(std::string s);

// The folder that holds the stores: $SKPUSH_STORE_DIR, else $XDG_CONFIG_HOME/skorvel, else
// ~/.config/skorvel. Ends with a separator.
std::string storeDirectory();
// The store name that the marker files in the program folder select.
std::string storeNameFor(const std::string& location);
// The database file of a store name ("skorvelftp.ini" -> <dir>/skorvelftp.ini.sqlite). A name
// with a separator in it is taken as the path of the file itself.
std::string storePath(const std::string& name);

} // namespace skpush
