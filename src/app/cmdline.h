// The command line of skpush and timedreport. A host starts them without arguments, and then
// they run as always; --help (-h) and --version print on stdout and end the program with 0
// before it touches any store or file; anything else prints the synopsis on stderr and ends it
// with 2. The help texts are also the programs' manual pages (help2man): their headings
// ("Options:", "Environment:", "Exit status:", ...) become the pages' sections.
#pragma once

#include <string>

namespace skpush {

// A help text of skpush or timedreport: the synopsis and description `head`, the options and
// environment both programs have (each with lines of the program's own after them:
// `moreOptions`, `moreEnvironment`), and `tail`, its exit status and the rest.
std::string helpText(const char* head, const char* moreOptions, const char* moreEnvironment, const char* tail);

// The exit code when the program is to end now, or -1 when it is to run. `usage` is the whole
// help text, starting with the synopsis line "Usage: NAME ...". `command`, when given, is an
// option of the program's own that takes no arguments (skpush --check): alone, it runs
// (-1); the caller then looks at argv.
int handleCommandLine(int argc, const char* const* argv, const char* name, const char* usage,
                      const char* command = nullptr);

} // namespace skpush
