// The command line of skpush and timedreport. A host starts them without arguments, and then
// they run as always; --help (-h) and --version print on stdout and end the program with 0
// before it touches any store or file; anything else prints the usage on stderr and ends it
// with 2.
#pragma once

namespace skpush {

// The exit code when the program is to end now, or -1 when it is to run. `usage` is the whole
// usage text, starting "usage: NAME ...".
int handleCommandLine(int argc, const char* const* argv, const char* name, const char* usage);

} // namespace skpush
