// The texts of an e-mail, without a server: the extra header block, the sender and copy
// fields, cleaning and transliteration, the pager form, the subjects and time lines, and the
// message as the mailer writes it (headers, encodings, envelope, the masked log-in).
#include "mail/compose.h"
#include "platform/mailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace skpush {
namespace {

using Strings = std::vector<std::string>;

// extraHeaderBlock takes year, month, day, a random number, the host for the Message-ID and an
// HTML switch, and returns the header lines joined by CRLF, with no CRLF after the last one; the
// caller adds the line end.
TEST(MailCompose, ExtraHeaderBlock)
{
    // Month and day with their leading zero; the random part without one, "01" after it.
    EXPECT_EQ(extraHeaderBlock(2021, 7, 5, 8, "smtp.example.net", false),
              "Message-ID: <2021.07.05.801.sk@smtp.example.net>\r\nMIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: 7bit\r\nContent-Type: text/plain; charset=\"us-ascii\"");
    // Worked case: the random part 9998 becomes "999801". An empty host leaves nothing between "@"
    // and ">", and the HTML switch changes only the Content-Type line.
    EXPECT_EQ(extraHeaderBlock(2024, 12, 31, 9998, "", true),
              "Message-ID: <2024.12.31.999801.sk@>\r\nMIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: 7bit\r\nContent-Type: text/html; charset=\"us-ascii\"");
}

// senderField quotes the display name before the address, and gives the bare address when the name
// is empty.
TEST(MailCompose, SenderCopiesAndNoSelf)
{
    EXPECT_EQ(senderField("Hill Station", "wx@hill.example"), "\"Hill Station\" <wx@hill.example>");
    EXPECT_EQ(senderField("", "wx@hill.example"), "wx@hill.example");
    // Each double quote inside the name gets a backslash, so the quoted display name stays one
    // token.
    EXPECT_EQ(senderField("The \"Hill\"", "wx@hill.example"), "\"The \\\"Hill\\\"\" <wx@hill.example>");

    // appendCopies writes a comma before each non-empty entry and skips empty ones, so the field
    // keeps its leading comma. A later call goes on from where the field ends.
    std::string field;
    appendCopies(field, {"a@x", "", "b@x"});
    EXPECT_EQ(field, ",a@x,b@x");
    appendCopies(field, {"c@x"});
    EXPECT_EQ(field, ",a@x,b@x,c@x");

    // noSelf is case-sensitive: only the empty value and the exact "no" allow mail to the own
    // address; "No", "yes" and any other text turn it off.
    const struct {
        const char* value;
        bool notToSelf;
    } rule[] = {{"", false}, {"no", false}, {"yes", true}, {"No", true}, {"x", true}};
    for (const auto& c : rule)
        EXPECT_EQ(noSelf(c.value), c.notToSelf) << c.value;
}

// cleanText drops every percent sign. The flag decides whether the degree sign becomes a blank
// (true) or the letter "o" (false). Text with neither passes unchanged.
TEST(MailCompose, CleaningAndTransliteration)
{
    const struct {
        const char* in;
        bool changedegree;
        const char* out;
    } cleaning[] = {
        {"25\u00B0C 80%", true, "25 C 80"},
        {"25\u00B0C 80%", false, "25oC 80"},
        {"%%\u00B0\u00B0 100%", false, "oo 100"},
        {"nothing to do", true, "nothing to do"},
    };
    // Worked case: "%%°° 100%" with the flag false loses both leading and the trailing percent
    // signs and turns both degree signs into "oo", giving "oo 100".
    for (const auto& c : cleaning)
        EXPECT_EQ(cleanText(c.in, c.changedegree), c.out) << c.in;

    // transliterate gives two-letter forms for lowercase ö, ä, ü, ß, æ, ø and å, and for capital
    // Æ. Capital Ä, Ö and Ü stay as they are, capital Ø becomes "O", capital Å becomes "aa" and é
    // loses its accent.
    const struct {
        const char* in;
        const char* out;
    } letters[] = {
        {"Gr\u00F6\u00DFe", "Groesse"},
        {"\u00C6r\u00F8", "AEroe"},
        {"\u00C4pfel \u00D6l \u00DCbel", "\u00C4pfel \u00D6l \u00DCbel"}, // capitals stay
        {"\u00E4 \u00FC \u00D8 \u00E6 \u00E5 \u00C5 \u00E9", "ae ue O ae aa aa e"},
    };
    for (const auto& c : letters)
        EXPECT_EQ(transliterate(c.in), c.out) << c.in;
}

TEST(MailCompose, BodyLinesAndPagerForm)
{
    // bodyText ends every line with CRLF, empty ones too. joinedWithBlanks puts a blank after
    // every line, the last one included.
    EXPECT_EQ(bodyText({"a", "", "b"}), "a\r\n\r\nb\r\n");
    EXPECT_EQ(joinedWithBlanks({"a", "b"}), "a b ");

    // pagerBody returns the third line, then the lines from the fifth on, with the degree sign as
    // a blank and percent signs dropped; the fourth line is left out. A missing third or fifth
    // line shows as an empty entry. For example, one line gives {"", ""}.
    const struct {
        Strings file;
        Strings body;
    } pager[] = {
        {{"l1", "l2", "l3", "l4"}, {"l3", ""}},
        {{"l1", "l2", "l3", "l4", "12\u00B0C", "x%"}, {"l3", "12 C", "x"}},
        {{"l1"}, {"", ""}},
    };
    for (const auto& c : pager)
        EXPECT_EQ(pagerBody(c.file, true), c.body) << c.file.size();
}

TEST(MailCompose, SubjectsAndTimeLines)
{
    // languageOf matches names case-sensitively; any other text, "german" included, falls back to
    // English.
    EXPECT_EQ(languageOf("German"), Language::German);
    EXPECT_EQ(languageOf("Italian"), Language::Italian);
    EXPECT_EQ(languageOf("german"), Language::English);

    // Italian reports use the English subject wording. The weekly form puts "WEEKLY " in English
    // capitals before the English subject, but "Weekly " before the German one.
    EXPECT_EQ(standardSubject(Language::English, "Hill", false), "WEATHER REPORT FROM: Hill");
    EXPECT_EQ(standardSubject(Language::Italian, "Hill", true), "WEEKLY WEATHER REPORT FROM: Hill");
    EXPECT_EQ(standardSubject(Language::German, "Hill", false), "Wetter-Meldung aus: Hill");
    EXPECT_EQ(standardSubject(Language::German, "Hill", true), "Weekly Wetter-Meldung aus: Hill");

    EXPECT_EQ(timeLine(Language::English, "14:03:05", "07/15/2021"),
              "Time of Weather report: 14:03:05 Date of report: 07/15/2021");
    EXPECT_EQ(timeLine(Language::German, "14:03:05", "07/15/2021"),
              "Zeitpunkt der Wettermeldung: 14:03:05 Uhr am 07/15/2021");
    EXPECT_EQ(timeLine(Language::Italian, "14:03:05", "07/15/2021"),
              "Ora del bollettino: 14:03:05 Data del bollettino: 07/15/2021");

    // Only German has its own SYNOP subject; Italian takes the English one.
    EXPECT_EQ(synopSubject(Language::German, "Hill"), "SYNOPTIC AUS: Hill");
    EXPECT_EQ(synopSubject(Language::Italian, "Hill"), "SYNOPTIC FROM: Hill");
}

TEST(MailFormat, Encodings)
{
    // Standard base64 padding: one input byte gives two "=", two bytes give one, three give none.
    // NUL and 0xFF are encoded like any other byte.
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64(std::string("\0\xff", 2)), "AP8=");

    // isPlainAscii accepts tab, CR and LF. It rejects NUL and any byte above 127, such as the two
    // UTF-8 bytes of the degree sign.
    EXPECT_TRUE(isPlainAscii("a\tb\r\n"));
    EXPECT_FALSE(isPlainAscii("\u00B0"));
    EXPECT_FALSE(isPlainAscii(std::string("a\0b", 3)));

    // quotedPrintable writes each non-ASCII byte as =XX and "=" itself as =3D. A blank or tab
    // before a line end, or at the very end of the text, becomes =20 or =09 so that it survives
    // transport.
    const struct {
        std::string in, out;
    } qp[] = {
        {"plain text\r\n", "plain text\r\n"},
        {"25\u00B0C = warm\r\n", "25=C2=B0C =3D warm\r\n"},
        {"trailing blank \r\nand tab\t", "trailing blank=20\r\nand tab=09"},
        // Long lines break softly, no encoded line longer than 76 characters.
        {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
    };
    for (const auto& c : qp)
        EXPECT_EQ(quotedPrintable(c.in), c.out) << c.in;
    // Sixty plain letters followed by five ü (two bytes each, six characters once encoded) pass 76
    // characters, so a soft break must fall among the encoded bytes.
    const std::string umlauts = quotedPrintable(std::string(60, 'a') + "\u00FC\u00FC\u00FC\u00FC\u00FC");
    // Walks the lines: start jumps past each CRLF, and the last line, which has no CRLF, ends at
    // the size of the text.
    for (size_t start = 0, end; start < umlauts.size(); start = end + 2) {
        end = umlauts.find("\r\n", start);
        if (end == std::string::npos)
            end = umlauts.size();
        EXPECT_LE(end - start, 76u);
        // An encoded byte is never cut by a soft break: "=" ends the line or has two digits.
        for (size_t p = umlauts.find('=', start); p < end; p = umlauts.find('=', p + 1))
            EXPECT_TRUE(p + 1 == end || (p + 2 < end && std::isxdigit(umlauts[p + 1]) && std::isxdigit(umlauts[p + 2])))
                << umlauts;
    }
}

TEST(MailFormat, HeaderLines)
{
    // oneLine turns each CRLF into a blank and drops the one at the end. textHeader strips a
    // trailing line break from the value in the same way.
    EXPECT_EQ(oneLine("first\r\nsecond\r\n"), "first second");
    EXPECT_EQ(textHeader("Subject", "Frost warning"), "Subject: Frost warning");
    EXPECT_EQ(textHeader("Subject", "line\r\n"), "Subject: line");
    // Non-ASCII as encoded words of at most 39 bytes each, never a letter cut in two.
    EXPECT_EQ(textHeader("Subject", "Gr\u00FC\u00DFe"), "Subject: =?utf-8?B?R3LDvMOfZQ==?=");
    // Worked case: 38 letters plus the two bytes of ü would make 40 bytes, one more than an
    // encoded word may hold. So ü goes, whole, into a second word on a continuation line that
    // starts with a blank.
    const std::string longer = textHeader("Subject", std::string(38, 'a') + "\u00FC" + "b");
    EXPECT_EQ(longer, "Subject: =?utf-8?B?" + base64(std::string(38, 'a')) + "?=\r\n =?utf-8?B?" + base64("\u00FCb") + "?=");
    // Long ASCII folds at blanks; unfolding gives the text back.
    std::string words;
    // Thirty words of the form "wordN " make a value far longer than one header line, so it has to
    // fold.
    for (int i = 0; i < 30; ++i)
        words += "word" + std::to_string(i) + " ";
    const std::string folded = textHeader("Subject", words);
    std::string unfolded = folded;
    // Folding only inserts CRLF before a blank that is already there, so removing every CRLF must
    // give back the one-line text.
    for (size_t at; (at = unfolded.find("\r\n")) != std::string::npos;)
        unfolded.erase(at, 2);
    EXPECT_EQ(unfolded, "Subject: " + oneLine(words));
    // Each folded line, the "Subject: " prefix included, stays within 78 characters.
    for (size_t start = 0, end; start < folded.size(); start = end + 2) {
        end = folded.find("\r\n", start);
        if (end == std::string::npos)
            end = folded.size();
        EXPECT_LE(end - start, 78u) << folded;
    }
}

TEST(MailFormat, Addresses)
{
    // addressList splits at commas outside double quotes, trims blanks around entries and drops
    // empty ones; an empty field gives an empty list.
    const struct {
        const char* field;
        Strings entries;
    } lists[] = {
        {",a@x,b@x", {"a@x", "b@x"}},
        {" a@x , ,b@x,", {"a@x", "b@x"}},
        {"\"Doe, John\" <j@x>,k@x", {"\"Doe, John\" <j@x>", "k@x"}},
        {"", {}},
    };
    for (const auto& c : lists)
        EXPECT_EQ(addressList(c.field), c.entries) << c.field;

    // mailboxOf takes the address between angle brackets, or else the trimmed text.
    EXPECT_EQ(mailboxOf("\"Hill\" <wx@hill.example>"), "wx@hill.example");
    EXPECT_EQ(mailboxOf(" wx@hill.example "), "wx@hill.example");
    EXPECT_TRUE(validMailbox("wx@hill.example"));
    // validMailbox rejects an empty address, blanks, CR/LF, angle brackets and double quotes, so
    // no address can end or extend an SMTP command.
    for (const char* bad : {"", "a b@x", "a@x\r\nDATA", "<a@x>", "a\"@x"})
        EXPECT_FALSE(validMailbox(bad)) << bad;

    // addressHeader joins the entries with ", ". With no entry left it returns an empty string,
    // and the header is then left out.
    EXPECT_EQ(addressHeader("Cc", ",a@x,b@x"), "Cc: a@x, b@x");
    EXPECT_EQ(addressHeader("Cc", ","), "");
    // Only the display name is encoded as a word; the address in angle brackets stays plain.
    EXPECT_EQ(addressHeader("From", "\"Bergstation S\u00FCd\" <wx@x>"), "From: =?utf-8?B?" + base64("Bergstation S\u00FCd") + "?= <wx@x>");
}

// Fixture message: MessageDate begins with a blank, Cc and BCc keep the leading commas that
// appendCopies writes, and BCc repeats the To address in different case.
MailMessage asciiMessage()
{
    MailMessage m;
    m.MessageDate = " Thu, 15 Jul 2021 14:03:05 +0200";
    m.From = "\"Hill\" <wx@hill.example>";
    m.ReplyTo = "wx@hill.example";
    m.SendTo = "alice@example.net";
    m.Cc = ",bob@example.net";
    m.BCc = ",carol@example.net,ALICE@example.net";
    m.Subject = "WEATHER REPORT FROM: Hill";
    m.OtherHeaders = extraHeaderBlock(2021, 7, 15, 42, "smtp.example.net", false);
    m.MessageText = "Temperature 21 C\r\n";
    return m;
}

TEST(MailFormat, PureAsciiMessageKeepsTheExtraHeaderBlock)
{
    const MailMessage m = asciiMessage();
    // Header order is Date (without the leading blank), From, Reply-To, To, Cc, Subject, then the
    // extra block as it is, a blank line and the text. No Bcc header appears.
    EXPECT_EQ(singlePartMessage(m),
              "Date: Thu, 15 Jul 2021 14:03:05 +0200\r\n"
              "From: \"Hill\" <wx@hill.example>\r\n"
              "Reply-To: wx@hill.example\r\n"
              "To: alice@example.net\r\n"
              "Cc: bob@example.net\r\n"
              "Subject: WEATHER REPORT FROM: Hill\r\n" +
                  m.OtherHeaders + "\r\n\r\nTemperature 21 C\r\n");
    // Bcc only in the envelope; each mailbox once.
    EXPECT_EQ(envelopeRecipients(m), (Strings{"alice@example.net", "bob@example.net", "carol@example.net"}));
}

// Non-ASCII text replaces the us-ascii and 7bit lines of the extra block with utf-8 and
// quoted-printable. The block's Message-ID stays, with random part 42 written as "4201".
TEST(MailFormat, NonAsciiTextIsDeclaredAsUtf8)
{
    MailMessage m = asciiMessage();
    m.MessageText = "Temperatur 21\u00B0C\r\n";
    m.Subject = "Wetter f\u00FCr Hill";
    const std::string text = singlePartMessage(m);
    EXPECT_NE(text.find("Content-Type: text/plain; charset=\"utf-8\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("7bit"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: =?utf-8?B?"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n\r\nTemperatur 21=C2=B0C\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Message-ID: <2021.07.15.4201.sk@smtp.example.net>"), std::string::npos) << text;

    // Without an extra header block the MIME headers are added.
    m.OtherHeaders.clear();
    // With the block cleared and the second argument false, unlike the multipart test below,
    // messageHeaders itself supplies the three MIME lines.
    const Strings headers = messageHeaders(m, false);
    for (const char* h : {"MIME-Version: 1.0", "Content-Type: text/plain; charset=\"utf-8\"",
                          "Content-Transfer-Encoding: quoted-printable"})
        EXPECT_NE(std::find(headers.begin(), headers.end(), h), headers.end()) << h;
}

TEST(MailFormat, MultipartHeadersLeaveTheContentLinesToTheText)
{
    MailMessage m = asciiMessage();
    m.OtherHeaders = extraHeaderBlock(2021, 7, 15, 42, "smtp.example.net", true);
    // With true, no Content- header may appear in the message headers, because textContentType
    // below gives the text part its own type.
    const Strings headers = messageHeaders(m, true);
    for (const std::string& h : headers)
        EXPECT_EQ(h.find("Content-"), std::string::npos) << h;
    // textContentType takes html or plain from the extra block and the charset from the text.
    // Without a block it falls back to text/plain.
    EXPECT_EQ(textContentType(m, "plain"), "text/html; charset=\"us-ascii\"");
    EXPECT_EQ(textContentType(m, "\u00E4"), "text/html; charset=\"utf-8\"");
    m.OtherHeaders.clear();
    EXPECT_EQ(textContentType(m, "\u00E4"), "text/plain; charset=\"utf-8\"");
}

// A CRLF inside the subject, the To field or the extra block must not start a header line of its
// own; the check looks for a line that begins with the injected name.
TEST(MailFormat, HeaderValuesCannotAddLines)
{
    MailMessage m = asciiMessage();
    m.Subject = "Hello\r\nBcc: eve@example.net";
    m.SendTo = "alice@example.net\r\nX-Injected: 1";
    m.OtherHeaders += "\r\nBcc: eve@example.net";
    const std::string text = singlePartMessage(m);
    EXPECT_EQ(text.find("\r\nBcc"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nX-Injected"), std::string::npos) << text;
}

// AuthTrailMask keeps state across calls: after a 334 challenge, both the challenge text and the
// next outgoing line are masked, as is the argument of a one-line AUTH PLAIN. Status replies and
// later commands pass unchanged.
TEST(MailFormat, TheLogInIsMaskedInTheTrail)
{
    using Line = std::pair<bool, std::string>; // outgoing, text
    const struct {
        std::vector<Line> trail;
        Strings shown;
    } cases[] = {
        {{{true, "AUTH PLAIN"}, {false, "334 "}, {true, "AHdhAHNlY3JldA=="}, {false, "235 2.7.0 Authentication successful"},
          {true, "MAIL FROM:<a@x>"}},
         {"AUTH PLAIN", "334 ****", "****", "235 2.7.0 Authentication successful", "MAIL FROM:<a@x>"}},
        {{{true, "AUTH PLAIN AHdhAHNlY3JldA=="}, {false, "535 5.7.8 Authentication credentials invalid"}},
         {"AUTH PLAIN ****", "535 5.7.8 Authentication credentials invalid"}},
        {{{true, "AUTH LOGIN"}, {false, "334 VXNlcm5hbWU6"}, {true, "d3g="}, {false, "334 UGFzc3dvcmQ6"},
          {true, "c2VjcmV0"}, {false, "235 OK"}, {true, "QUIT"}},
         {"AUTH LOGIN", "334 ****", "****", "334 ****", "****", "235 OK", "QUIT"}},
    };
    for (const auto& c : cases) {
        // A fresh mask for each session, so the state of one case cannot carry into the next.
        AuthTrailMask mask;
        Strings shown;
        for (const auto& [outgoing, text] : c.trail)
            shown.push_back(mask.line(outgoing, text));
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(MailFormat, MimeEncoderLeavesOutFilesItCannotRead)
{
    // Three parts: part 0 is text, part 1 is never set, and part 2 names a file that cannot be
    // read.
    Mime mime;
    mime.setPartCount(3);
    mime.PartDecodedString(0, "text");
    mime.PartDecodedFile(2, "/nonexistent/picture.jpg");
    // Encoding throws MimeError; afterwards the unreadable file part is left without its file,
    // while the text part and the empty part keep their places.
    EXPECT_THROW(mime.EncodeToString(), MimeError);
    ASSERT_EQ(mime.Message().size(), 3u);
    EXPECT_EQ(mime.Message()[0].text, "text");
    EXPECT_TRUE(mime.Message()[1].file.empty() && mime.Message()[1].text.empty());
    EXPECT_TRUE(mime.Message()[2].file.empty());
    // Index 3 is past the part count of 3, so setting it throws instead of growing the list.
    EXPECT_THROW(mime.PartDecodedString(3, "x"), MimeError);
}

} // namespace
} // namespace skpush
