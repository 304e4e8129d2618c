/*
 * Sets up the process-wide locale and signal handling, then exits with RunCli's status.
 */
#include "Cli.h"
#include "FileStream.h"

#include <clocale>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  quarvel::InstallInterruptionHandlers();
  quarvel::IgnoreFileSizeSignal();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // With standard error redirected to a file, the last argument is false.
  return quarvel::RunCli(args, STDOUT_FILENO, std::cerr, isatty(STDERR_FILENO) == 1);
}
