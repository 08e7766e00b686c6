/*
 * Wraps the optional settings store: FTPIni throws StoreError while it is closed, and setting,
 * number and loadList all go through it, so each read reaches the store. counterValue turns a
 * stored counter into a number and reports bad text instead of throwing.
 */
#include "frame/settings.h"

#include "platform/convert.h"

namespace skpush {

SettingsStore& Settings::FTPIni()
{
    if (!store_)
        throw StoreError("The settings store is not open");
    return *store_;
}

std::string Settings::setting(const std::string& section, const std::string& ident)
{
    return FTPIni().ReadString(section, ident, "");
}

int32_t Settings::number(const std::string& section, const std::string& ident, int32_t def)
{
    const std::string v = setting(section, ident);
    // An empty value gives def, while text such as "abc" lets StrToInt's error through to the
    // caller.
    return v.empty() ? def : StrToInt(v);
}

int32_t counterValue(const std::string& value, const std::string& where,
                     const std::function<void(const std::string&)>& bad)
{
    if (value.empty())
        return 0;
    try {
        return StrToInt(value);
    } catch (const ConvertError& e) {
        // The caller's `where` names the section/ident, so the line says which counter was reset.
        bad(std::string(e.what()) + " in " + where + ", counted as 0");
        return 0;
    }
}

void Settings::loadList(StringList& list, const std::string& section)
{
    // The list is cleared first so it ends up holding only this section's names, with none left
    // from an earlier load.
    list.clear();
    FTPIni().ReadSection(section, list);
}

} // namespace skpush
