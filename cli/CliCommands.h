// The command line as data: every command and option of quarvel-cli is declared once, in the
// tables of CliCommands.cpp, with the handler that runs it. The parser, the usage text and the
// tests that hold the bash completion and the manual page to the same commands read them from
// there; Cli.cpp holds the handlers and runs the one of the command the parser found.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::cli {

// The program's name, as the usage shows it.
inline constexpr std::string_view kProgram = "quarvel-cli";

enum class TCommandId { Hide, Extract, Info };

// What the words of one run ask for: a command with its operands, in the order given, and the
// options it was given.
struct TCommand {
  TCommandId Id{};
  std::vector<std::string> Operands;
  bool Force = false;                      // -f, --force
  bool Stealth = false;                    // --stealth
  bool AskPassword = false;                // --password
  std::optional<std::string> PasswordFile; // --password-file DATEI
};

// An option as it is typed and as the usage shows it. A command's option lands in TCommand: a
// switch sets its flag, an option with a value sets its text.
struct TOption {
  std::string_view Short{}; // empty when there is only the long form
  std::string_view Long{};
  std::string_view Value{}; // the value's name in the usage; empty for a switch
  // The word that stands in a command's line for this option and the ones it is an alternative
  // to ("[PASSWORT]"); empty: its shortest form stands there ("[-f]").
  std::string_view Placeholder{};
  std::string_view Help{};
  bool TCommand::*Flag = nullptr;
  std::optional<std::string> TCommand::*Text = nullptr;
};

// Where a command reads and writes besides its words.
struct TCommandIo {
  std::ostream& Out; // what it prints; gathered and written to standard output at the end
  int OutHandle;     // standard output itself, where the carrier of "hide ... -" goes
  std::ostream& Err; // its messages and its progress line
  bool ShowProgress; // whether a long run draws a percentage on Err
};

// Runs a command: the exit status, 0 done; a refusal or failure is raised with its message.
using TCommandHandler = int (*)(const TCommand&, const TCommandIo&);

// The commands' handlers (Cli.cpp).
int RunHide(const TCommand& command, const TCommandIo& io);
int RunExtract(const TCommand& command, const TCommandIo& io);
int RunInfo(const TCommand& command, const TCommandIo& io);

struct TCommandEntry {
  TCommandId Id{};
  std::string_view Name{};
  std::vector<std::string_view> Operands{}; // their names in the usage, in order
  std::vector<const TOption*> Options{};    // in the order the command's line shows them
  std::string_view Help{};                  // one or more lines
  TCommandHandler Run = nullptr;
};

const std::vector<TCommandEntry>& Commands();
// Every option, in the order the usage lists them: the commands' options, then the ones every
// run knows.
const std::vector<const TOption*>& Options();

// What the usage shows: the commands with their operands and help, the options, the notes.
std::string UsageText();

enum class TRequest { Command, Help, Version };

// --help and --version, as GNU programs have them: anywhere before "--", whatever else is given;
// the help wins over the version.
TRequest Request(const std::vector<std::string>& args);

// The command, its operands and options in any order; "--" ends the options. Nothing when the
// words do not make a command: an unknown command or option, an option the command does not
// take, a missing value, too few or too many operands.
std::optional<TCommand> ParseCommand(const std::vector<std::string>& args);

} // namespace quarvel::cli
