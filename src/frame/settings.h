// The run's access to the settings store: every read goes to the store, so a value the host
// changes during a run is seen.
#pragma once

#include "platform/store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skpush {

using StringList = std::vector<std::string>;

class Settings {
public:
    // Opens the store file; StoreError when it is not a store or cannot be read.
    void open(const std::string& path) { store_ = SettingsStore::open(path); }
    // A copy of the store file as it is now, which nothing written reaches (SettingsStore::copyOf).
    void openCopy(const std::string& path) { store_ = SettingsStore::copyOf(path); }
    void close() { store_.reset(); }
    bool isOpen() const { return store_ != nullptr; }

    // The store itself; StoreError while it is not open.
    SettingsStore& FTPIni();
    std::string setting(const std::string& section, const std::string& ident);
    // A flag is on when its value is exactly "yes".
    bool flag(const std::string& section, const std::string& ident) { return setting(section, ident) == "yes"; }
    // A decimal number; `def` when the value is empty; ConvertError otherwise.
    int32_t number(const std::string& section, const std::string& ident, int32_t def);
    // Replaces the list with the value names of the section (empty when there is none).
    void loadList(StringList& list, const std::string& section);

private:
    std::unique_ptr<SettingsStore> store_;
};

// A counter the run keeps in the store (the running count, the byte totals, the error count),
// named section/ident in `where`: empty reads as 0. A value that is not a number must not
// stop this run and every later one: it counts as 0 (the run writes it back correctly), and
// `bad` gets the line that says so.
int32_t counterValue(const std::string& value, const std::string& where,
                     const std::function<void(const std::string&)>& bad);

// The rule of the few flags that are on when their value is "true" or empty.
inline bool onWhenTrueOrEmpty(const std::string& v) { return v == "true" || v.empty(); }

} // namespace skpush
