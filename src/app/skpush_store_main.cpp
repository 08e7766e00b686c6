// skpush-store: read and write the settings store from the command line.
#include "app/storetool.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return skpush::runStoreTool(args, std::cin, std::cout, std::cerr);
}
