/*
 * Converts between the store's entries and INI-style text, and runs the skpush-store commands.
 * formatIni writes a section header whenever the section changes, ignoring ASCII case. It quotes
 * the names and values that parseIni would otherwise read differently. parseIni reads such text
 * back line by line and throws IniError at the first bad line. runStoreTool checks the command and
 * its argument count against a table, reads and parses an import before it opens the store, then
 * does one command, writing an import inside one transaction.
 */
#include "app/storetool.h"

#include "platform/files.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace skpush {

namespace {

// Only space and tab count as blanks; any other whitespace is a control character for hasControl.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool hasControl(const std::string& s)
{
    // Bytes below 0x20 and DEL count as control characters. The unsigned cast keeps bytes of 0x80
    // and above, as in UTF-8, from counting.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool nameNeedsQuotes(const std::string& s)
{
    // A name is quoted whenever its unquoted form would be lost or misread by parseIni. Blanks at
    // the ends are trimmed there, '=' ends a name, '[', ';' or '#' at the start make a header or a
    // comment, a leading '"' starts a quoted name, and an empty unquoted name is refused.
    return s.empty() || isBlank(s.front()) || isBlank(s.back()) || s.find_first_of("=[];\"") != std::string::npos ||
           s.front() == '#' || hasControl(s);
}

bool valueNeedsQuotes(const std::string& s)
{
    // An empty value needs no quotes, because "name=" reads back as empty. '=', '[' and ';' inside
    // a value stay unquoted, because parseIni takes everything after the first '=' as the value.
    return !s.empty() && (isBlank(s.front()) || isBlank(s.back()) || s.front() == '"' || hasControl(s));
}

// Escapes exactly what readQuoted unescapes. Other control characters go between the quotes raw,
// and readQuoted takes them back raw. For example, say "hi" is written as "say \"hi\"".
std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Reads a quoted text starting at s[i] == '"'; leaves i after the closing quote.
std::string readQuoted(const std::string& s, size_t& i, int line)
{
    std::string out;
    // Steps over the opening quote.
    ++i;
    while (i < s.size()) {
        const char c = s[i++];
        if (c == '"')
            return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character falls out of the loop and reaches the missing-quote
        // error.
        if (i >= s.size())
            break;
        switch (const char e = s[i++]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"':
        case '\\': out += e; break;
        // Any other escape, such as \x, is refused with the line number rather than kept.
        default: throw IniError("line " + std::to_string(line) + ": unknown escape \\" + std::string(1, e));
        }
    }
    throw IniError("line " + std::to_string(line) + ": missing closing quote");
}

void skipBlanks(const std::string& s, size_t& i)
{
    while (i < s.size() && isBlank(s[i]))
        ++i;
}

// Cuts only spaces and tabs at both ends; a text of blanks alone gives an empty string.
std::string trimmed(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a]))
        ++a;
    while (b > a && isBlank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

} // namespace

// Entries are written in the given order. A section that comes back after another one gets a
// second header. Sections that differ only in ASCII case share one header, spelled as in their
// first entry.
std::string formatIni(const std::vector<SettingsStore::Entry>& entries)
{
    std::string out;
    std::string current;
    bool first = true;
    for (const auto& e : entries) {
        if (first || asciiLower(e.section) != current) {
            // Puts a blank line between sections, with none before the first or after the last.
            if (!first)
                out += "\n";
            out += "[" + (nameNeedsQuotes(e.section) ? quoted(e.section) : e.section) + "]\n";
            current = asciiLower(e.section);
            first = false;
        }
        out += nameNeedsQuotes(e.ident) ? quoted(e.ident) : e.ident;
        out += "=";
        out += valueNeedsQuotes(e.value) ? quoted(e.value) : e.value;
        out += "\n";
    }
    return out;
}

std::vector<SettingsStore::Entry> parseIni(const std::string& raw)
{
    std::string text = raw;
    // A UTF-8 byte order mark at the start is dropped.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    // Text that is not valid UTF-8 as a whole is read as Windows-1252 and converted, so a single
    // such byte converts the whole text.
    if (!isValidUtf8(text))
        text = windows1252ToUtf8(text);

    std::vector<SettingsStore::Entry> out;
    std::string section;
    bool inSection = false;
    int lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // A line ends with LF, CR LF or CR.
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Steps over two characters for CR LF and one for LF or CR. On a last line without a
        // newline, pos goes to size + 1 and the loop ends, so no empty extra line is counted.
        pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        ++lineNo;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        size_t i = 0;
        skipBlanks(line, i);
        // Blank lines, and lines whose first non-blank character is ';' or '#', are comments. A
        // ';' later in a line is part of that line.
        if (i == line.size() || line[i] == ';' || line[i] == '#')
            continue;
        if (line[i] == '[') {
            ++i;
            skipBlanks(line, i);
            // An empty name is only taken in quotes, as the export writes it.
            const bool quotedSection = i < line.size() && line[i] == '"';
            if (quotedSection) {
                section = readQuoted(line, i, lineNo);
                skipBlanks(line, i);
                if (i >= line.size() || line[i] != ']')
                    throw IniError(where + "expected ] after the section name");
                ++i;
            } else {
                // The last ']' closes an unquoted name, so "[a]b]" gives the section "a]b".
                const size_t close = line.rfind(']');
                if (close == std::string::npos || close < i)
                    throw IniError(where + "expected ] after the section name");
                section = trimmed(line.substr(i, close - i));
                i = close + 1;
            }
            skipBlanks(line, i);
            if (i != line.size())
                throw IniError(where + "unexpected text after the section header");
            // "[]" and "[  ]" are refused, but [""] gives the empty section.
            if (section.empty() && !quotedSection)
                throw IniError(where + "empty section name");
            inSection = true;
            continue;
        }
        // Every value line needs a section header somewhere above it.
        if (!inSection)
            throw IniError(where + "a value before the first [section]");
        SettingsStore::Entry e{section, "", ""};
        if (line[i] == '"') {
            e.ident = readQuoted(line, i, lineNo);
            skipBlanks(line, i);
            if (i >= line.size() || line[i] != '=')
                throw IniError(where + "expected = after the name");
        } else {
            // An unquoted name runs up to the first '=', so "a = b = c" gives the name "a" and the
            // value "b = c".
            const size_t eq = line.find('=', i);
            if (eq == std::string::npos)
                throw IniError(where + "expected name=value");
            e.ident = trimmed(line.substr(i, eq - i));
            i = eq;
            if (e.ident.empty())
                throw IniError(where + "empty name");
        }
        // Both branches leave i on the '='.
        ++i; // the '='
        skipBlanks(line, i);
        // A value counts as quoted only when it starts with a quote, so in x=a "b" the quotes stay
        // part of the text.
        if (i < line.size() && line[i] == '"') {
            e.value = readQuoted(line, i, lineNo);
            skipBlanks(line, i);
            if (i != line.size())
                throw IniError(where + "unexpected text after the quoted value");
        } else {
            // An unquoted value keeps ';' and '#', so a comment at the end of a line becomes part
            // of the value.
            e.value = trimmed(line.substr(i));
        }
        out.push_back(std::move(e));
    }
    // Repeated names are all returned, in order, and an import writes them one after another in
    // that order.
    return out;
}

namespace {

const char* const kSynopsis = "Usage: skpush-store [--store NAME] COMMAND\n";
const char* const kCommandsHelp =
    "Commands:\n"
    "  get SECTION IDENT          print a value (empty when absent)\n"
    "  set SECTION IDENT VALUE    write a value\n"
    "  add SECTION NAME           add a list item (a value name with an empty value)\n"
    "  delete SECTION IDENT       delete a value\n"
    "  list SECTION               print the value names in order, one a line\n"
    "  erase SECTION              delete a section with all its values\n"
    "  import FILE                merge an INI-style file into the store (- for stdin)\n"
    "  export                     print the whole store as INI-style text\n";
const char* const kDescription =
    "Reads and writes the settings store of skpush, for host programs, scripts and users. An\n"
    "import with an error is refused as a whole, and the store stays as it was.\n"
    "\n";
const char* const kHelpRest =
    "\n"
    "Options:\n"
    "  --store NAME               a store name (skorvelftp.ini, skorvelftp2.ini, ...) or the\n"
    "                             path of a store file; without it the marker files in the\n"
    "                             program folder choose, as for skpush\n"
    "  -h, --help                 print this help and exit\n"
    "      --version              print the version and exit\n"
    "\n"
    "Environment:\n"
    "  SKPUSH_HOME                the program folder, whose marker files choose the store\n"
    "                             (default: the folder of this program)\n"
    "  SKPUSH_STORE_DIR           the folder of the store (default: $XDG_CONFIG_HOME/skorvel,\n"
    "                             else ~/.config/skorvel)\n"
    "\n"
    "Exit status:\n"
    "  0                          done\n"
    "  1                          the store or a file failed\n"
    "  2                          a wrong command line\n";

// What a wrong command line shows.
const std::string kUsage = std::string(kSynopsis) + kCommandsHelp;

// A command name and the exact number of arguments that follow it.
struct Command {
    const char* name;
    size_t args;
};

const Command kCommands[] = {{"get", 2}, {"set", 3}, {"add", 2}, {"delete", 2},
                             {"list", 1}, {"erase", 1}, {"import", 1}, {"export", 0}};

} // namespace

// Help and version count only as the sole argument. "--store NAME" must come first and is removed
// before the command is looked up.
int runStoreTool(const std::vector<std::string>& argsIn, std::istream& in, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> args = argsIn;
    std::string storeName;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << kSynopsis << kDescription << kCommandsHelp << kHelpRest;
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        out << "skpush-store " << SKPUSH_VERSION << "\n";
        return 0;
    }
    if (!args.empty() && args[0] == "--store") {
        if (args.size() < 2 || args[1].empty()) {
            err << "skpush-store: --store needs a store name\n" << kUsage;
            return 2;
        }
        storeName = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        err << "skpush-store: no command given\n" << kUsage;
        return 2;
    }
    const std::string cmd = args[0];
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (cmd == c.name)
            command = &c;
    if (!command) {
        err << "skpush-store: unknown command '" << cmd << "'\n" << kUsage;
        return 2;
    }
    // The count must match exactly; e.g. "set S I" gives "set takes 3 arguments, 2 given".
    if (args.size() - 1 != command->args) {
        err << "skpush-store: " << cmd << " takes " << command->args << " argument"
            << (command->args == 1 ? "" : "s") << ", " << args.size() - 1 << " given\n"
            << kUsage;
        return 2;
    }
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].empty() && !(cmd == "set" && i == 3)) {
            err << "skpush-store: " << cmd << ": an empty section or name is not allowed\n";
            return 2;
        }

    // An import is read and checked before the store is touched.
    std::vector<SettingsStore::Entry> imported;
    if (cmd == "import") {
        std::string text;
        // "-" reads all of stdin.
        if (args[1] == "-") {
            std::ostringstream ss;
            ss << in.rdbuf();
            text = ss.str();
        } else {
            // The file is read in binary mode, so CR LF reaches parseIni unchanged.
            std::ifstream f(args[1], std::ios::binary);
            if (!f) {
                err << "skpush-store: cannot read " << args[1] << "\n";
                return 1;
            }
            std::ostringstream ss;
            ss << f.rdbuf();
            text = ss.str();
        }
        try {
            imported = parseIni(text);
        } catch (const IniError& e) {
            // A parse error ends the command before the store is opened, so nothing from the file
            // is written.
            err << "skpush-store: " << args[1] << ": " << e.what() << "; nothing imported\n";
            return 1;
        }
    }

    try {
        // Without --store, storeNameFor chooses the store from the program folder.
        if (storeName.empty())
            storeName = storeNameFor(programLocation());
        auto store = SettingsStore::open(storePath(storeName));
        if (cmd == "get") {
            // An absent value prints as an empty line, just like an empty value.
            out << store->ReadString(args[1], args[2], "") << "\n";
        } else if (cmd == "set") {
            store->WriteString(args[1], args[2], args[3]);
        } else if (cmd == "add") {
            // A list item is a name with an empty value.
            store->WriteString(args[1], args[2], "");
        } else if (cmd == "delete") {
            store->DeleteKey(args[1], args[2]);
        } else if (cmd == "list") {
            std::vector<std::string> names;
            store->ReadSection(args[1], names);
            for (const auto& n : names)
                out << n << "\n";
        } else if (cmd == "erase") {
            store->EraseSection(args[1]);
        } else if (cmd == "import") {
            // commit is reached only after every entry has been written; an exception before that
            // skips it.
            SettingsStore::Transaction tx(*store);
            for (const auto& e : imported)
                store->WriteString(e.section, e.ident, e.value);
            tx.commit();
        } else if (cmd == "export") {
            out << formatIni(store->Entries());
        }
        // A failed write to the output is reported as 1 even when the store work is done.
        out.flush();
        if (!out) {
            err << "skpush-store: cannot write the output\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        err << "skpush-store: " << e.what() << "\n";
        return 1;
    }
}

} // namespace skpush
