// skpush-store: command-line access to the settings store, and the INI-style text that its
// import and export use.
#pragma once

#include "platform/store.h"

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace skpush {

class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "[section]" headers and "name=value" lines. Names with '=', '[', ']', ';', '"', a control
// character, or blanks at either end are written in double quotes with \" \\ \n \r \t
// escapes; so are values with blanks at either end, a leading quote or a control character.
std::string formatIni(const std::vector<SettingsStore::Entry>& entries);
// The entries of the text, in order; IniError names the line of the first fault.
std::vector<SettingsStore::Entry> parseIni(const std::string& text);

// The whole command: arguments without the program name. Returns the exit code: 0 done,
// 1 the store or a file failed, 2 the command line is wrong.
int runStoreTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace skpush
