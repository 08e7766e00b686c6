/*
 * Builds the help text shared by skpush and timedreport, and decides from argv alone whether the
 * program ends at once. --help or -h prints the whole usage text to stdout and returns 0,
 * --version prints the name and version and returns 0, and any other argument is reported on
 * stderr with the synopsis and returns 2. No arguments, or the program's own command given alone,
 * returns -1 so that the program runs.
 */
#include "app/cmdline.h"

#include <cstdio>
#include <string>

namespace skpush {

std::string helpText(const char* head, const char* moreOptions, const char* moreEnvironment, const char* tail)
{
    return std::string(head) +
           "\n"
           "Options:\n" +
           moreOptions +
           "  -h, --help          print this help and exit\n"
           "      --version       print the version and exit\n"
           "\n"
           "Environment:\n"
           "  SKPUSH_HOME         the program folder (default: the folder of this program)\n"
           "  SKPUSH_STORE_DIR    the folder of the store (default: $XDG_CONFIG_HOME/skorvel,\n"
           "                      else ~/.config/skorvel)\n" +
           moreEnvironment + "\n" + tail;
}

int handleCommandLine(int argc, const char* const* argv, const char* name, const char* usage, const char* command)
{
    if (argc <= 1)
        return -1;
    const std::string arg = argv[1];
    const bool own = command && arg == command;
    // With `command` given, "prog --check" returns -1 just as no arguments do; the caller tells
    // the two apart by argc.
    if (argc == 2 && own)
        return -1;
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        std::printf("%s %s\n", name, SKPUSH_VERSION);
        return 0;
    }
    if (arg == "--help" || arg == "-h" || arg == "--version" || own)
        std::fprintf(stderr, "%s: %s takes no further arguments\n", name, arg.c_str());
    else if (!arg.empty() && arg[0] == '-')
        std::fprintf(stderr, "%s: unknown option '%s'\n", name, arg.c_str());
    else
        std::fprintf(stderr, "%s: takes no arguments, '%s' given\n", name, arg.c_str());
    // The synopsis, and where the rest is.
    const std::string text = usage;
    // The synopsis is the usage text up to its first newline, e.g. "Usage: skpush [--check |
    // --help | --version]".
    std::fprintf(stderr, "%s\nTry '%s --help' for more.\n", text.substr(0, text.find('\n')).c_str(), name);
    return 2;
}

} // namespace skpush
