/*
 * Builds the pieces of an e-mail's text from plain strings; nothing here keeps state between
 * calls. Every substitution goes through replaceAll, which goes on searching after the text it
 * just inserted, so a replacement that contains its own pattern is not matched again. The
 * functions stand alone, and the mail code combines them: attachment bodies, for one, are cleaned
 * by cleanText before transliterate makes their letters ASCII.
 */
#include "mail/compose.h"

#include <cstdio>

namespace skpush {

namespace {

const char* const kCrLf = "\r\n";
// The degree sign as the compiler encodes a narrow literal; text has to hold the same bytes to
// match.
const char* const kDegree = "\u00B0";

void replaceAll(std::string& s, const std::string& from, const std::string& to)
{
    size_t at = 0;
    // Search resumes after the inserted text, so replacing "%" with "" in "%%a" gives "a", with no
    // empty match left behind.
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
}

} // namespace

std::string extraHeaderBlock(int year, int month, int day, int random, const std::string& host, bool html)
{
    char date[32];
    // The date is zero-padded but the random number is not, so random 7 gives "701" and random 70
    // gives "7001" in the ID.
    std::snprintf(date, sizeof date, "%04d.%02d.%02d.", year, month, day);
    return std::string("Message-ID: <") + date + std::to_string(random) + "01.sk@" + host + ">" + kCrLf +
           "MIME-Version: 1.0" + kCrLf + "Content-Transfer-Encoding: 7bit" + kCrLf + "Content-Type: " +
           (html ? "text/html" : "text/plain") + "; charset=\"us-ascii\"";
}

std::string senderField(const std::string& name, const std::string& address)
{
    // With no name, the field is the bare address, without angle brackets.
    if (name.empty())
        return address;
    // A quote or backslash in the name would end the quoted string early.
    std::string quoted;
    // Each quote or backslash gets a backslash before it, so the name a"b becomes "a\"b".
    for (char c : name) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return "\"" + quoted + "\" <" + address + ">";
}

void appendCopies(std::string& field, const StringList& entries)
{
    // Empty entries are skipped, so no empty address stands between two commas.
    for (const std::string& e : entries)
        if (!e.empty())
            field += "," + e;
}

bool noSelf(const std::string& value) { return !value.empty() && value != "no"; }

std::string cleanText(const std::string& s, bool changedegree)
{
    std::string out = s;
    // Degree signs are replaced before percent signs are removed; the two passes do not touch each
    // other's characters.
    replaceAll(out, kDegree, changedegree ? " " : "o");
    replaceAll(out, "%", "");
    return out;
}

std::string transliterate(const std::string& s)
{
    static const struct {
        const char* letter;
        const char* ascii;
    } kTable[] = {{"\u00F6", "oe"}, {"\u00E4", "ae"}, {"\u00DF", "ss"}, {"\u00FC", "ue"},
                  {"\u00D8", "O"},  {"\u00E6", "ae"}, {"\u00F8", "oe"}, {"\u00E5", "aa"},
                  {"\u00C5", "aa"}, {"\u00C6", "AE"}, {"\u00E9", "e"}};
    std::string out = s;
    // Each table entry is a separate pass over the text, so "Ærø" becomes "AEroe".
    for (const auto& t : kTable)
        replaceAll(out, t.letter, t.ascii);
    return out;
}

std::string bodyText(const StringList& lines)
{
    std::string out;
    // A two-line list gives "a\r\nb\r\n", with CR LF after the last line as well.
    for (const std::string& l : lines)
        out += l + kCrLf;
    return out;
}

std::string joinedWithBlanks(const StringList& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + " ";
    return out;
}

StringList pagerBody(const StringList& lines, bool changedegree)
{
    // Reading past the end returns an empty line instead of failing, so even an empty list yields
    // a body.
    auto line = [&lines](size_t i) { return i < lines.size() ? lines[i] : std::string(); };
    StringList body{line(2)};
    size_t i = 4;
    do
        body.push_back(cleanText(line(i++), changedegree));
    while (i < lines.size());
    return body;
}

Language languageOf(const std::string& selected)
{
    // The match is exact and case-sensitive, so "german" gets English.
    if (selected == "German")
        return Language::German;
    if (selected == "Italian")
        return Language::Italian;
    return Language::English;
}

std::string standardSubject(Language lang, const std::string& stationText, bool weekly)
{
    // Italian has no subject of its own and reaches the English return.
    if (lang == Language::German)
        return (weekly ? "Weekly Wetter-Meldung aus: " : "Wetter-Meldung aus: ") + stationText;
    return (weekly ? "WEEKLY WEATHER REPORT FROM: " : "WEATHER REPORT FROM: ") + stationText;
}

std::string timeLine(Language lang, const std::string& time, const std::string& date)
{
    switch (lang) {
    case Language::German:
        return "Zeitpunkt der Wettermeldung: " + time + " Uhr am " + date;
    case Language::Italian:
        return "Ora del bollettino: " + time + " Data del bollettino: " + date;
    case Language::English:
        // English breaks out of the switch to the shared return after it, so the English line is
        // also the fallback.
        break;
    }
    return "Time of Weather report: " + time + " Date of report: " + date;
}

std::string synopSubject(Language lang, const std::string& station)
{
    // Italian gets the English wording here too.
    return (lang == Language::German ? "SYNOPTIC AUS: " : "SYNOPTIC FROM: ") + station;
}

} // namespace skpush
