#include "platform/jsontext.h"

#include "platform/safetext.h"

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
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8CharLength(text, i);
        if (n == 0) {
            // A byte that is not UTF-8 shows as the session log shows it.
            char buf[8];
            // The doubled backslash escapes itself in JSON, so the decoded string holds the four
            // characters \xHH; byte 0xFF gives \\xFF in the output.
            std::snprintf(buf, sizeof buf, "\\\\x%02X", c);
            out += buf;
            continue;
        }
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
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // C1: U+0080 to U+009F.
            appendEscape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (c == 0xe2 && text.compare(i + 1, 2, "\x80\xa8") == 0) {
            appendEscape(out, 0x2028);
            i += 2;
        } else if (c == 0xe2 && text.compare(i + 1, 2, "\x80\xa9") == 0) {
            appendEscape(out, 0x2029);
            i += 2;
        } else {
            out.append(text.substr(i, n));
            // n counts the whole character, and the loop's own increment supplies the last byte.
            i += n - 1;
        }
    }
    out += '"';
    return out;
}

} // namespace skpush
