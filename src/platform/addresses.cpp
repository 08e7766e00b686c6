/*
 * Resolves each built-in address against its environment override, and derives the download limit
 * in bytes.
 */
#include "platform/addresses.h"

#include <cstdlib>

namespace skpush {

std::string addressOf(const BuiltinAddress& a)
{
    const std::string var = std::string("SKPUSH_") + a.name;
    if (const char* v = std::getenv(var.c_str()); v && *v)
        return v;
    return a.value;
}

int64_t downloadLimitBytes()
{
    const int64_t kMaxMb = 1048576;
    const auto parse = [](const std::string& text) -> int64_t {
        // Only one to seven plain digits parse, so stoll cannot throw; anything else gives 0,
        // which the range check below rejects.
        if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::stoll(text);
    };
    int64_t mb = parse(addressOf(kDownloadLimitMb));
    if (mb < 1 || mb > kMaxMb)
        mb = parse(kDownloadLimitMb.value);
    return mb * 1024 * 1024;
}

} // namespace skpush
