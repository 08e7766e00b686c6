#include "platform/jsontext.h"

#include "platform/files.h"

#include <cstdio>

namespace skpush {

namespace {

void appendEscape(std::string& out, unsigned code)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
}

} // namespace

std::string jsonString(std::string_view text)
{
    const std::string utf8 = isValidUtf8(text) ? std::string(text) : windows1252ToUtf8(text);
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            appendEscape(out, c);
        } else if (c == 0xc2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xa0) {
            // C1: U+0080 to U+009F.
            appendEscape(out, static_cast<unsigned char>(utf8[i + 1]));
            ++i;
        } else if (c == 0xe2 && utf8.compare(i + 1, 2, "\x80\xa8") == 0) {
            appendEscape(out, 0x2028);
            i += 2;
        } else if (c == 0xe2 && utf8.compare(i + 1, 2, "\x80\xa9") == 0) {
            appendEscape(out, 0x2029);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

} // namespace skpush
