// The texts every e-mail is made of: the extra header block with its Message-ID, the sender
// and copy fields, the no-self rule, the cleaning and transliteration of message text, and
// the subjects and time lines of the reports and observations.
#pragma once

#include <string>
#include <vector>

namespace skpush {

using StringList = std::vector<std::string>;

// The extra header lines of a message, CR LF between them and none after the last:
// Message-ID "<Y.MM.DD.R01.sk@HOST>", MIME-Version, Content-Transfer-Encoding 7bit and the
// content type (text/plain or text/html, us-ascii). Y, MM and DD are the UTC date of the mail
// date step, R a random number from 0 to 9998.
std::string extraHeaderBlock(int year, int month, int day, int random, const std::string& host, bool html);

// The From field: "\"NAME\" <ADDRESS>", or the address alone when there is no name.
std::string senderField(const std::string& name, const std::string& address);

// Appends each non-empty entry to a copy field, each after a comma (",a,b").
void appendCopies(std::string& field, const StringList& entries);

// The no-self rule: a "no email to your email" value that is neither empty nor "no" keeps the
// e-mail from being addressed to the sender's own address.
bool noSelf(const std::string& value);

// Character cleaning: each degree sign becomes a blank (changedegree) or the letter "o", and
// each percent sign goes.
std::string cleanText(const std::string& s, bool changedegree);
// The German and Scandinavian letters of an attachment body's text in ASCII ("ö" becomes
// "oe", "Å" "aa"); no other letter changes.
std::string transliterate(const std::string& s);

// The body text: every line followed by CR LF.
std::string bodyText(const StringList& lines);
// Every line followed by a blank, as one text (a subject made of a file's lines).
std::string joinedWithBlanks(const StringList& lines);

// The pager form of a warning file: line 3 as it is, then the lines from the fifth on,
// cleaned; the reading goes on at least once after line 4, so a four-line file gives line 3
// and one empty line. Lines past the end of a short file read as empty.
StringList pagerBody(const StringList& lines, bool changedegree);

enum class Language { English, German, Italian };
// "German" and "Italian" select their texts; anything else English.
Language languageOf(const std::string& selected);

// "WEATHER REPORT FROM: " (or the weekly or German wording) and the station text. Italian
// gets the English subject.
std::string standardSubject(Language lang, const std::string& stationText, bool weekly);
// The line that says when the report was made, for the local time and date given.
std::string timeLine(Language lang, const std::string& time, const std::string& date);
// "SYNOPTIC FROM: " (German: "SYNOPTIC AUS: ") and the station name.
std::string synopSubject(Language lang, const std::string& station);

} // namespace skpush
