/*
 * Text helpers that make header and body text fit for SMTP. They fold and encode header lines,
 * split address lists and pick out mailboxes, produce base64 and quoted-printable, and mask the
 * log-in in the protocol trail. Non-ASCII header text becomes RFC 2047 "B" encoded words of UTF-8.
 * addressHeader builds on addressList, displayName and folded; textHeader builds on oneLine,
 * encodedWords and folded. AuthTrailMask keeps one flag across calls, so it must see the trail's
 * lines in the order they pass.
 */
#include "platform/mailformat.h"

#include <algorithm>
#include <cctype>

namespace skpush {

namespace {

const size_t kFoldAt = 78;
// The UTF-8 bytes of one encoded word: 39 bytes give 52 base64 characters, so a word with
// its "=?utf-8?B?" and "?=" stays within 64 characters and a folded line within 76.
const size_t kWordBytes = 39;

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A UTF-8 text as encoded words, at most kWordBytes of it in each and never a character cut
// in two, separated by blanks.
std::string encodedWords(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = std::min(text.size(), i + kWordBytes);
        // A byte whose top bits are 10 continues a UTF-8 character, so the cut moves back to a
        // lead byte. If a two-byte character starts 38 bytes into the chunk, end first falls on
        // its second byte and moves back one, so the whole character opens the next word. The end
        // > i + 1 test keeps at least one byte per word, so the loop always moves on.
        while (end < text.size() && end > i + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        if (!out.empty())
            out += ' ';
        out += "=?utf-8?B?" + base64(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

// Folds a header line at blanks so that no line is longer than kFoldAt where a blank allows
// it; the blank begins the continuation line, so unfolding gives the line back.
std::string folded(const std::string& line)
{
    std::string out;
    size_t start = 0;
    // Each cut leaves its blank at the start of the next line. That blank sits at start, which is
    // why a cut at or before start searches forward instead.
    while (line.size() - start > kFoldAt) {
        // The last blank within the limit, else the first after it; none: the rest stays long.
        size_t cut = line.rfind(' ', start + kFoldAt);
        if (cut == std::string::npos || cut <= start)
            cut = line.find(' ', start + kFoldAt);
        // A blank right after the header name's colon is no place to fold.
        if (cut != std::string::npos && start == 0 && cut > 0 && line[cut - 1] == ':')
            cut = line.find(' ', cut + 1);
        if (cut == std::string::npos)
            break;
        out += line.substr(start, cut - start) + "\r\n";
        start = cut;
    }
    return out + line.substr(start);
}

// A display name: its quotes go, and non-ASCII text becomes encoded words; an ASCII name
// keeps its form.
std::string displayName(std::string_view phrase)
{
    // An ASCII name is returned as written, quotes included. Only a non-ASCII name loses its
    // quotes and backslash escapes before encoding, so `"Zoë \"Z\""` encodes Zoë "Z".
    phrase = trimmed(phrase);
    if (isPlainAscii(phrase))
        return std::string(phrase);
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"')
        phrase = phrase.substr(1, phrase.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < phrase.size(); ++i) {
        if (phrase[i] == '\\' && i + 1 < phrase.size())
            ++i;
        unescaped += phrase[i];
    }
    return encodedWords(unescaped);
}

} // namespace

bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    // Only the prefix's length is compared, so an empty prefix matches any string.
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool isPlainAscii(std::string_view s)
{
    // Control characters other than tab, CR and LF, and DEL, count as not plain, so a text holding
    // them is encoded too. An empty text is plain.
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x80 && (c >= 0x20 || c == '\t' || c == '\r' || c == '\n') && c != 0x7F;
    });
}

std::string base64(std::string_view data)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes make four characters. A tail of one byte ends in "==" and a tail of two bytes
    // ends in "=": "M" gives "TQ==" and "Ma" gives "TWE=".
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < data.size()) {
        const bool two = i + 1 < data.size();
        const uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                           (two ? static_cast<unsigned char>(data[i + 1]) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string quotedPrintable(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    size_t lineStart = 0;
    // The text is encoded one CR LF line at a time. With <=, a text that ends in CR LF still gets
    // its final empty line, so the break is kept.
    while (lineStart <= text.size()) {
        size_t lineEnd = text.find("\r\n", lineStart);
        const bool last = lineEnd == std::string_view::npos;
        if (last)
            lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        size_t width = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            const bool blank = c == ' ' || c == '\t';
            // A blank stays literal unless it ends the line; a blank at the end becomes "=20" or
            // "=09". '=' and any byte outside 33..126 become =XX, so "é" in UTF-8 gives "=C3=A9".
            const bool literal = (c >= 33 && c <= 126 && c != '=') || (blank && i + 1 < line.size());
            const size_t need = literal ? 1 : 3;
            // A soft line break keeps every encoded line within 76 characters, "=" included.
            if (width + need > 75) {
                out += "=\r\n";
                width = 0;
            }
            if (literal) {
                out += static_cast<char>(c);
            } else {
                out += '=';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            width += need;
        }
        if (last)
            break;
        out += "\r\n";
        lineStart = lineEnd + 2;
    }
    return out;
}

std::string oneLine(std::string_view value)
{
    std::string out;
    bool inBreak = false;
    for (char c : value) {
        if (c == '\r' || c == '\n') {
            // A run of CR and LF becomes one space. Trailing blanks are then dropped, while
            // leading ones stay.
            if (!inBreak)
                out += ' ';
            inBreak = true;
        } else {
            out += c;
            inBreak = false;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return out;
}

std::string textHeader(const std::string& name, std::string_view value)
{
    const std::string v = oneLine(value);
    // A value with any non-ASCII byte is encoded whole as encoded words; it is not split into
    // ASCII and non-ASCII runs.
    if (isPlainAscii(v))
        return folded(name + ": " + v);
    return folded(name + ": " + encodedWords(v));
}

std::string addressHeader(const std::string& name, std::string_view field)
{
    std::string joined;
    for (const std::string& entry : addressList(oneLine(field))) {
        std::string e = entry;
        const size_t lt = e.find('<');
        // Only a display name before '<' is touched. With lt > 0, a bare "<a@b>" stays as it is.
        if (lt != std::string::npos && lt > 0)
            e = displayName(std::string_view(e).substr(0, lt)) + " " + e.substr(lt);
        joined += (joined.empty() ? "" : ", ") + e;
    }
    return joined.empty() ? std::string() : folded(name + ": " + joined);
}

std::vector<std::string> addressList(std::string_view field)
{
    std::vector<std::string> out;
    auto take = [&out](std::string_view entry) {
        entry = trimmed(entry);
        if (!entry.empty())
            out.emplace_back(entry);
    };
    bool quoted = false;
    int angle = 0;
    size_t start = 0;
    // Commas split entries only outside quotes and angle brackets, so `"Doe, J" <j@x>, k@y` gives
    // two entries. Inside quotes a backslash skips the next character, and a '>' without an
    // opening '<' is ignored.
    for (size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == ',' && angle == 0) {
            take(field.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < field.size())
        take(field.substr(start));
    return out;
}

std::string mailboxOf(std::string_view entry)
{
    // The last "<...>" pair gives the mailbox: "Ann <a@x>" gives "a@x". A '<' without a following
    // '>' leaves the whole trimmed entry.
    const size_t lt = entry.rfind('<');
    if (lt != std::string_view::npos) {
        const size_t gt = entry.find('>', lt);
        if (gt != std::string_view::npos)
            return std::string(trimmed(entry.substr(lt + 1, gt - lt - 1)));
    }
    return std::string(trimmed(entry));
}

bool validMailbox(std::string_view mailbox)
{
    // Blanks, control characters, DEL, angle brackets and quotes are refused, so the mailbox can
    // stand between the angle brackets that Send puts around it.
    return !mailbox.empty() && std::none_of(mailbox.begin(), mailbox.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"';
    });
}

std::string AuthTrailMask::line(bool outgoing, const std::string& text)
{
    if (outgoing) {
        // After an outgoing AUTH, every further command is masked until a server reply other than
        // 334 ends the log-in. "AUTH PLAIN dGVz" shows as "AUTH PLAIN ****", while "AUTH LOGIN"
        // shows unchanged.
        if (inAuth_)
            return "****";
        if (startsWithNoCase(text, "AUTH ")) {
            inAuth_ = true;
            // "AUTH <mechanism>" keeps its mechanism; an initial response after it goes.
            const size_t mechEnd = text.find(' ', 5);
            return mechEnd == std::string::npos ? text : text.substr(0, mechEnd) + " ****";
        }
        return text;
    }
    if (inAuth_) {
        // The server's 334 challenges are masked as well while the log-in lasts.
        if (text.compare(0, 3, "334") == 0)
            return "334 ****";
        inAuth_ = false;
    }
    return text;
}

} // namespace skpush
