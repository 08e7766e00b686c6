/*
 * Writes each session log line to stderr, ending it with a newline.
 */
#include "frame/view.h"

#include <cstdio>

namespace skpush {

void ConsoleView::logAdded(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

} // namespace skpush
