#pragma once
// The server's start sequence, from an empty process to serving HTTP.

#include <string>

namespace server {

// Run performs the start sequence for the given command line and then serves
// until the process ends. Returns the exit status for a command line that
// ends the process (usage, bad flag). A failure to listen aborts through
// PanicIf.
int Run(int argc, char** argv);

// startServer builds the router and serves HTTP at `address` (":port");
// returns only by aborting.
void startServer(const std::string& address);

}  // namespace server
