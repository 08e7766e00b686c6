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

} // namespace skpush
