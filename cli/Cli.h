// quarvel-cli: the hiding engine on the command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quarvel {

// Runs one command. Returns the exit status: 0 done, 1 refused or failed (German message on
// `err`, nothing written), 2 wrong usage. What the command prints goes to the handle `out`
// (standard output), where the carrier of "hide ... -" goes as well. `showProgress` lets long
// runs draw a percentage on `err`.
int RunCli(const std::vector<std::string>& args, int out, std::ostream& err, bool showProgress);

// Makes Ctrl-C, SIGTERM, SIGHUP and a reader that went away (SIGPIPE) end a run without leaving
// a temporary file or an unfinished progress line behind; the process still ends by the signal.
void InstallInterruptionHandlers();

} // namespace quarvel
