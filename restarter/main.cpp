/*
 * Passes the arguments without the program name to the restarter and returns its exit code.
 */
#include <string>
#include <vector>

#include "restarter/RestartInterpreter.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return RestartInterpreter().Run(args);
}
