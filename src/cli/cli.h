// The operator's command line: everything the binary does when it is given
// arguments. Without arguments the binary runs the service (main.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::cli {

// Runs the command named by args (the arguments after the program name) and
// returns the process's exit status: 0 on success, 1 when the command
// failed, 2 for an unknown command or wrong arguments (the help then goes to
// standard error).
int Main(const std::vector<std::string>& args, std::string_view version);

// The text of --help.
std::string HelpText();

}  // namespace lorvane::cli
