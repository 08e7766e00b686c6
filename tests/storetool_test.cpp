/*
 * Runs the skpush-store command-line tool through runStoreTool with string streams as its input
 * and output. The tests cover each command, the --store option, INI export and import, and
 * parseIni's handling of quoting, line endings, a byte order mark and Windows-1252 text. Bad
 * command lines give exit code 2. Failed imports, stores that cannot be opened and output that
 * cannot be written give exit code 1. In every failing case the tests check that the store is
 * unchanged. The StoreTool fixture points both the program folder and the store folder at one temp
 * folder, and kAwkward lists names and values that are hard to write as INI.
 */
#include "testutil.h"

#include "app/storetool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace skpush;
using namespace skpush::test;

namespace {

using Args = std::vector<std::string>;
using Entries = std::vector<SettingsStore::Entry>;

// The angle brackets show leading and trailing blanks, empty strings and line breaks in a failure
// message. Rendering everything as one string lets a whole list be compared at once.
std::string shown(const Entries& entries)
{
    std::string out;
    for (const auto& e : entries)
        out += "<" + e.section + "><" + e.ident + "><" + e.value + ">\n";
    return out;
}

struct Result {
    int code;
    std::string out, err;
};

// The program folder and the store folder are one temp folder, without marker files, so the
// default store is <dir>/skorvelftp.ini.sqlite.
class StoreTool : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so dir.path already exists when these variables are set.
    ScopedEnv home{"SKPUSH_HOME", dir.path};
    ScopedEnv storeDir{"SKPUSH_STORE_DIR", dir.path};
    std::string defaultStore = dir.file("skorvelftp.ini.sqlite");

    Result run(const Args& args, const std::string& input = "")
    {
        // The input is what "import -" reads as standard input.
        std::istringstream in(input);
        std::ostringstream out, err;
        const int code = runStoreTool(args, in, out, err);
        return {code, out.str(), err.str()};
    }
    // Runs a command that must succeed and returns its output.
    std::string ok(const Args& args, const std::string& input = "")
    {
        const Result r = run(args, input);
        // EXPECT rather than ASSERT, so a failing command is reported and its output is still
        // returned to the caller.
        EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << args[0];
        return r.out;
    }
    Entries entries(const std::string& path)
    {
        // Each call opens a new connection, so it sees only what has been committed.
        return SettingsStore::open(path)->Entries();
    }
};

// Names and values that need care in an INI text, each as section, name and value.
const Entries kAwkward = {
    {"Main", "url", "http://example.com/upload.php?id=5&key=a=b"},
    {"Main", "http://example.com/cgi?station=ABC&pw=x=y", ""},
    {"Main", "C:\\Program Files\\Weather Station\\webfiles\\index.htm", "/home/wx/my web files/index.htm"},
    {"Main", "dir\\", "\\\\server\\share\\"},
    {"Main", " leading", "1"},
    {"Main", "trailing ", "2"},
    {"Main", "  both\t", "3"},
    {"Main", "say \"hi\"", "mid\"quote"},
    {"Main", "\"quoted\"", "\"starts with a quote\""},
    {"Main", "a\\\"b\\", "back\\slash \\\"quote"},
    {"Main", "[bracket]", "]"},
    {"Main", "a]b[c", "[x]"},
    {"Main", ";semi", "; not a comment"},
    {"Main", "x;y", "a;b"},
    {"Main", "#hash", "# not a comment either"},
    {"Main", "=", "=="},
    {"Main", "key = spaced", " = "},
    {"Main", "leadvalue", "   three blanks before"},
    {"Main", "trailvalue", "blanks after  "},
    {"Main", "blanks only", "   "},
    {"Main", "lines", "first\nsecond\r\nthird\rfourth"},
    {"Main", "tabs", "\tcol1\tcol2"},
    {"Main", "empty", ""},
    {"Main", "control", std::string("bell\x07 del\x7F", 10)},
    {"Main", "Température", "Außen 23 °C — 日本語 ✓ 😀"},
    {"Main", "line\nbreak name", "x"},
    {"Main", "", "empty name"},
    {"Station Über", "Name", "Zürich"},
    {" padded section ", "a", "1"},
    {"a=b", "k", "v"},
    {"semi;colon", "k", "v"},
    {"[nested]", "k", "v"},
    {"quote\"section", "k", "v"},
    {"#section", "k", "v"},
    {"C:\\dir\\", "k", "v"},
    {"two\nlines", "k", "v"},
    {"", "k", "in an empty section"},
};

} // namespace

TEST_F(StoreTool, EveryCommandActsOnTheStore)
{
    ok({"set", "Main", "UploadServer", "ftp.example.com"});
    ok({"set", "Main", "Password", "p=w;rd \"x\""});
    ok({"set", "Main", "Blank", ""});
    EXPECT_EQ(ok({"get", "MAIN", "uploadserver"}), "ftp.example.com\n");
    EXPECT_EQ(ok({"get", "Main", "Password"}), "p=w;rd \"x\"\n");
    // An absent value prints an empty line, not an error.
    EXPECT_EQ(ok({"get", "Main", "absent"}), "\n");

    ok({"add", "Files", "index.htm"});
    ok({"add", "Files", "C:\\web files\\a b.htm"});
    // This matches "index.htm" by ASCII case and adds nothing, as the list below shows.
    ok({"add", "files", "INDEX.HTM"});
    EXPECT_EQ(ok({"list", "FILES"}), "index.htm\nC:\\web files\\a b.htm\n");
    EXPECT_EQ(ok({"list", "Absent"}), "");

    ok({"set", "Main", "uploadSERVER", "ftp2.example.com"});
    ok({"delete", "Main", "password"});
    ok({"delete", "Main", "never there"});
    ok({"erase", "Absent"});
    // The export lists sections in creation order with a blank line between them. The earlier
    // spelling UploadServer survived the write spelled uploadSERVER, and the deleted Password is
    // gone.
    EXPECT_EQ(ok({"export"}), "[Main]\n"
                              "UploadServer=ftp2.example.com\n"
                              "Blank=\n"
                              "\n"
                              "[Files]\n"
                              "index.htm=\n"
                              "C:\\web files\\a b.htm=\n");

    ok({"erase", "files"});
    EXPECT_EQ(ok({"list", "Files"}), "");

    // What the tool wrote is what the program reads.
    auto store = SettingsStore::open(defaultStore);
    EXPECT_EQ(store->ReadString("Main", "UploadServer"), "ftp2.example.com");
    EXPECT_FALSE(store->ValueExists("Main", "Password"));
    EXPECT_TRUE(store->ValueExists("Main", "Blank"));
}

TEST_F(StoreTool, ExportAndImportKeepEveryNameAndValue)
{
    {
        auto store = SettingsStore::open(dir.file("from.sqlite"));
        for (const auto& e : kAwkward)
            store->WriteString(e.section, e.ident, e.value);
    }
    const std::string text = ok({"--store", dir.file("from.sqlite"), "export"});
    // Parsing the exported text gives back every awkward name and value unchanged and in the same
    // order.
    EXPECT_EQ(shown(parseIni(text)), shown(kAwkward)) << text;

    // Through a file and through standard input.
    writeBytes(dir.file("backup.ini"), text);
    ok({"--store", dir.file("viafile.sqlite"), "import", dir.file("backup.ini")});
    ok({"--store", dir.file("viastdin.sqlite"), "import", "-"}, text);
    for (const char* name : {"viafile.sqlite", "viastdin.sqlite"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shown(entries(dir.file(name))), shown(kAwkward));
        // Exporting again gives byte-identical text, so an import followed by an export loses
        // nothing.
        EXPECT_EQ(ok({"--store", dir.file(name), "export"}), text);
    }
}

TEST_F(StoreTool, ImportMergesIntoTheStore)
{
    ok({"set", "Main", "a", "old a"});
    ok({"set", "Main", "b", "old b"});
    ok({"set", "Other", "x", "kept"});
    // "main" and "B" match existing names by ASCII case, so b is overwritten in place. c is new
    // and takes the spelling "main" from the file. Other is left as it was.
    ok({"import", "-"}, "[main]\nB=new b\nc=new c\n[New]\nn=1\n");
    // Names already there keep their spelling and place; new ones take the file's spelling.
    EXPECT_EQ(shown(entries(defaultStore)), shown({{"Main", "a", "old a"},
                                                   {"Main", "b", "new b"},
                                                   {"main", "c", "new c"},
                                                   {"Other", "x", "kept"},
                                                   {"New", "n", "1"}}));
}

TEST(ParseIni, ReadsHandWrittenText)
{
    // Every case below has to parse to this list. Together they show that comments and blank lines
    // are skipped, blanks and tabs around names, values and section names are trimmed, quotes keep
    // inner blanks, and the last line may lack a line break.
    const Entries expected = {{"Main", "UploadServer", "ftp.example.com"},
                              {"Main", "Dir", "/public html/"},
                              {"Main", "Empty", ""},
                              {"Files", "index.htm", ""},
                              {"Files", "quoted name", " padded "}};
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"LF", "; a comment\n# another\n\n[Main]\nUploadServer=ftp.example.com\n  Dir  =  /public html/  \n"
               "Empty=\n[ Files ]\nindex.htm=\n\"quoted name\" = \" padded \"\n"},
        {"CR LF and a byte order mark",
         "\xEF\xBB\xBF[Main]\r\nUploadServer=ftp.example.com\r\nDir=/public html/\r\nEmpty=\r\n\r\n"
         "[Files]\r\nindex.htm=\r\n\"quoted name\"=\" padded \""},
        {"CR", "[Main]\rUploadServer=ftp.example.com\rDir=/public html/\rEmpty=\r[Files]\rindex.htm=\r"
               "\"quoted name\"=\" padded \"\r"},
        {"tabs", "[Main]\n\tUploadServer\t=\tftp.example.com\t\nDir=/public html/\nEmpty=\t\n[Files]\n"
                 "index.htm=\n\t\"quoted name\"\t=\t\" padded \"\t\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The try lets an IniError from one case be reported without stopping the remaining
            // cases.
            EXPECT_EQ(shown(parseIni(c.text)), shown(expected));
        } catch (const IniError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(StoreTool, AWindows1252ImportFileIsConverted)
{
    // The literal is split after \xDF because a hex escape swallows every hex digit that follows,
    // so \xDFe would be read as one escape. The expected € and curly quotes show that 0x80, 0x93
    // and 0x94 are read by the Windows-1252 table.
    writeBytes(dir.file("old.ini"), "[Station]\r\nName=M\xFCnchen \x80 \x93quoted\x94\r\n"
                                    "Stra\xDF" "e=\xC4\xD6\xDC\r\n");
    ok({"import", dir.file("old.ini")});
    EXPECT_EQ(ok({"get", "Station", "Name"}), "München € “quoted”\n");
    EXPECT_EQ(ok({"get", "Station", "Straße"}), "ÄÖÜ\n");
}

TEST_F(StoreTool, BadCommandLinesAreRefusedWithoutTouchingTheStore)
{
    ok({"set", "Main", "k", "v"});
    const std::string before = readBytes(defaultStore);
    const struct {
        Args args;
        const char* message;
        // Wrong command shapes print the usage text; an empty section or name gets only the
        // message.
        bool usage = true;
    } cases[] = {
        {{}, "no command"},
        {{"fetch", "Main", "k"}, "unknown command 'fetch'"},
        {{"get", "Main"}, "get takes 2 arguments, 1 given"},
        {{"set", "Main", "k"}, "set takes 3 arguments, 2 given"},
        {{"set", "Main", "k", "v", "extra"}, "set takes 3 arguments, 4 given"},
        {{"add", "Main"}, "add takes 2 arguments"},
        {{"delete", "Main", "k", "x"}, "delete takes 2 arguments"},
        {{"list"}, "list takes 1 argument, 0 given"},
        {{"erase", "Main", "k"}, "erase takes 1 argument, 2 given"},
        {{"import"}, "import takes 1 argument"},
        {{"export", "now"}, "export takes 0 arguments, 1 given"},
        {{"erase", ""}, "empty section or name", false},
        {{"set", "", "k", "v"}, "empty section or name", false},
        {{"add", "Files", ""}, "empty section or name", false},
        {{"--store"}, "--store needs a store name"},
        {{"--store", "", "export"}, "--store needs a store name"},
        {{"--store", "skorvelftp2.ini"}, "no command"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += "'" + a + "' ";
        SCOPED_TRACE(line);
        const Result r = run(c.args);
        // Exit code 2 marks a command line that was refused before any store work was done.
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(readBytes(defaultStore), before);
    // With a store name but no command, no store file is created.
    EXPECT_FALSE(fileExists(dir.file("skorvelftp2.ini.sqlite")));
    EXPECT_EQ(ok({"get", "Main", "k"}), "v\n");
}

TEST_F(StoreTool, AMalformedImportFileImportsNothing)
{
    ok({"import", "-"}, "[Main]\na=1\nb=2\n[Other]\nx=y\n");
    const std::string exported = ok({"export"});
    const std::string before = readBytes(defaultStore);

    const struct {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"value before any section", "; header\na=changed\n[Main]\nb=changed\n", "line 2: a value before the first [section]"},
        {"missing =", "[Main]\na=changed\njust a name\n", "line 3: expected name=value"},
        {"missing = after a quoted name", "[Main]\n\"a\" changed\n", "line 2: expected = after the name"},
        {"empty name", "[Main]\n =changed\n", "line 2: empty name"},
        {"missing closing quote in a value", "[Main]\na=changed\nb=\"open\n", "line 3: missing closing quote"},
        {"missing closing quote in a name", "[Main]\n\"a=changed\n", "line 2: missing closing quote"},
        {"backslash at the end of a quoted text", "[Main]\nb=\"ends in \\", "line 2: missing closing quote"},
        {"bad escape", "[Main]\na=changed\nb=\"tab\\q\"\n", "line 3: unknown escape \\q"},
        {"text after a quoted value", "[Main]\nb=\"x\" y\n", "line 2: unexpected text after the quoted value"},
        {"section without ]", "[Main]\na=changed\n[Other\nx=z\n", "line 3: expected ] after the section name"},
        {"text after a section", "[Main] x\na=changed\n", "line 1: unexpected text after the section header"},
        {"empty section", "[Main]\na=changed\n[  ]\nx=z\n", "line 3: empty section name"},
        {"fault on the last line, CR LF", "[Main]\r\na=changed\r\nb=\"x\\", "line 3: missing closing quote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(dir.file("bad.ini"), c.text);
        // Each bad text is tried from a file and from standard input. The error begins with the
        // source, so a bad standard input is reported as "-: line N".
        for (const std::string& source : {dir.file("bad.ini"), std::string("-")}) {
            const Result r = run({"import", source}, c.text);
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find(source + ": " + c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        // Even when earlier lines were valid, such as a=changed, the store file stays
        // byte-identical.
        EXPECT_EQ(readBytes(defaultStore), before);
    }
    EXPECT_EQ(ok({"export"}), exported);

    const Result missing = run({"import", dir.file("no such file.ini")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("cannot read " + dir.file("no such file.ini")), std::string::npos) << missing.err;
    EXPECT_EQ(readBytes(defaultStore), before);
}

TEST_F(StoreTool, AnImportThatFailsHalfWayLeavesNothingBehind)
{
    ok({"import", "-"}, "[Main]\na=1\nb=2\n");
    const std::string exported = ok({"export"});
    {
        // The store refuses one name, as a full disk or a host's own rule would refuse a write.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(defaultStore.c_str(), &db), SQLITE_OK);
        // The trigger aborts only the insert of "refused". That insert comes after a=changed and
        // c=new in the same import.
        const int rc = sqlite3_exec(db,
                                    "CREATE TRIGGER refuse BEFORE INSERT ON setting WHEN NEW.ident = 'refused'"
                                    " BEGIN SELECT RAISE(ABORT, 'write refused'); END",
                                    nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK);
    }
    const Result r = run({"import", "-"}, "[Main]\na=changed\nc=new\n[Other]\nrefused=x\nlater=y\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("write refused"), std::string::npos) << r.err;
    // The export is unchanged, so the writes made before the refusal were undone too.
    EXPECT_EQ(ok({"export"}), exported);
}

TEST_F(StoreTool, StoreOptionTakesANameOrAPath)
{
    // A name is a store in the store folder.
    ok({"--store", "skorvelftp4.ini", "set", "Main", "k", "four"});
    EXPECT_EQ(SettingsStore::open(dir.file("skorvelftp4.ini.sqlite"))->ReadString("Main", "k"), "four");

    // A path is the file itself; its folder is created.
    const std::string path = dir.file("elsewhere/my store.db");
    ok({"--store", path, "set", "Main", "k", "path"});
    EXPECT_EQ(SettingsStore::open(path)->ReadString("Main", "k"), "path");
    EXPECT_EQ(ok({"--store", path, "get", "Main", "k"}), "path\n");

    // Without the option the marker files choose; nothing else was written there.
    EXPECT_FALSE(fileExists(defaultStore));
    // This marker selects skorvelftp4.ini, so the value written through --store above is read
    // back.
    writeTextLines(dir.file("4sk.txt"), {});
    EXPECT_EQ(ok({"get", "Main", "k"}), "four\n");
}

TEST_F(StoreTool, AStoreThatCannotBeOpenedGivesExitOne)
{
    const std::string text = "[Main]\nnot=a database\n";
    writeBytes(dir.file("text.ini"), text);
    writeBytes(dir.file("plainfile"), "x");
    std::filesystem::create_directory(dir.file("folder"));
    const struct {
        std::string store;
        Args command;
    } cases[] = {
        {dir.file("text.ini"), {"get", "Main", "not"}},
        {dir.file("text.ini"), {"set", "Main", "not", "overwritten"}},
        {dir.file("text.ini"), {"import", "-"}},
        {dir.file("text.ini"), {"export"}},
        {dir.file("folder"), {"export"}},
        {dir.file("plainfile/store.sqlite"), {"set", "Main", "k", "v"}},
    };
    for (const auto& c : cases) {
        // The cases are an INI text file, a folder, and a path under a plain file. Each must fail
        // without changing anything.
        SCOPED_TRACE(c.store + " " + c.command[0]);
        Args args{"--store", c.store};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const Result r = run(args, "[Main]\nk=v\n");
        EXPECT_EQ(r.code, 1);
        // rfind at position 0 tests only for a prefix: the message must start with the program
        // name.
        EXPECT_EQ(r.err.rfind("skpush-store: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Settings store " + c.store + " cannot be opened"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(readBytes(dir.file("text.ini")), text);
    EXPECT_EQ(readBytes(dir.file("plainfile")), "x");
}

TEST_F(StoreTool, AnOutputThatCannotBeWrittenIsAFailure)
{
    ok({"set", "Main", "k", "v"});
    std::istringstream in;
    std::ostringstream out, err;
    // With badbit set every write fails, so the export cannot reach its output.
    out.setstate(std::ios::badbit);
    // A failed output counts as a failure even though the store was read without trouble.
    EXPECT_EQ(runStoreTool({"export"}, in, out, err), 1);
    EXPECT_NE(err.str().find("cannot write the output"), std::string::npos) << err.str();
}
