// The texts of an e-mail as it travels over SMTP: header lines (one line each, folded, with
// non-ASCII text as RFC 2047 encoded words), address lists and the envelope, body encodings,
// and the masking of the log-in in the protocol trail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skpush {

// Whether s begins with prefix, ASCII letters compared without regard to case.
bool startsWithNoCase(std::string_view s, std::string_view prefix);

// Whether the text can go as it is in a 7-bit message: US-ASCII without control characters
// other than tab, carriage return and line feed.
bool isPlainAscii(std::string_view s);

std::string base64(std::string_view data);
// Quoted-printable (RFC 2045) of a text whose lines end in CR LF; those line ends stay hard
// line breaks, and no encoded line is longer than 76 characters.
std::string quotedPrintable(std::string_view text);

// A header value as one line: every run of carriage returns and line feeds becomes one blank,
// and blanks at the end go.
std::string oneLine(std::string_view value);
// A header line "Name: value" (without its CR LF), folded at blanks where it would be longer
// than 78 characters. A value with non-ASCII text goes as RFC 2047 encoded words.
std::string textHeader(const std::string& name, std::string_view value);
// An address header of the entries of an address field ("To", "Cc"), joined by ", "; a display
// name with non-ASCII text goes as encoded words. Empty when the field has no entry.
std::string addressHeader(const std::string& name, std::string_view field);

// The entries of an address field: split at the commas that stand outside quotes and angle
// brackets, each trimmed; blank entries are skipped (",a,b" gives a and b).
std::vector<std::string> addressList(std::string_view field);
// The mailbox of an entry: what stands in angle brackets, else the whole entry, trimmed.
std::string mailboxOf(std::string_view entry);
// Whether a mailbox can go into an SMTP command: not empty, no blanks, control characters,
// angle brackets or quotes.
bool validMailbox(std::string_view mailbox);

// Masks the log-in in an SMTP protocol trail: the AUTH command keeps its mechanism and loses
// any initial response, and every line of the exchange that follows it (the client's answers
// and the server's challenges) shows as "****", until the server's verdict.
class AuthTrailMask {
public:
    // The line as the trail may show it.
    std::string line(bool outgoing, const std::string& text);

private:
    bool inAuth_ = false;
};

} // namespace skpush
