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
    return v.empty() ? def : StrToInt(v);
}

void Settings::loadList(StringList& list, const std::string& section)
{
    list.clear();
    FTPIni().ReadSection(section, list);
}

} // namespace skpush
