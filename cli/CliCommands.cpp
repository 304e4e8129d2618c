/*
 * Describes the program's commands and options in tables, and derives both the usage text and the
 * parsing of the command line from them. The option objects are shared by address between the
 * command entries and the list for the usage, so each name and help text is written once. A caller
 * asks Request first, since help and version are settled there, and passes the words to
 * ParseCommand only for a real command. ParseCommand finds the entry by the first word, and the
 * resulting Id leads back to the entry's Run function.
 */
#include "CliCommands.h"

#include "CliTexts.h"

#include <algorithm>

namespace quarvel::cli {

namespace {

using namespace clitexts;

const TOption kForce{.Short = "-f", .Long = "--force", .Help = kForceHelp, .Flag = &TCommand::Force};
const TOption kStealth{.Long = "--stealth", .Help = kStealthHelp, .Flag = &TCommand::Stealth};
const TOption kAskPassword{
    .Long = "--password", .Placeholder = kPasswordWord, .Help = kAskPasswordHelp, .Flag = &TCommand::AskPassword};
// Value and Text belong together: a non-empty Value lets FindOption accept the "=" form and shows
// the word in the usage, while Text names the member that ParseCommand fills. The Placeholder
// equals that of --password, so both appear as one alternative.
const TOption kPasswordFile{.Long = "--password-file",
                            .Value = kFileWord,
                            .Placeholder = kPasswordWord,
                            .Help = kPasswordFileHelp,
                            .Text = &TCommand::PasswordFile};
// The options every run knows. They land nowhere in a command: "--" is the parser's own, help and
// version are answered before a command is looked for.
const TOption kEndOfOptions{.Long = "--", .Help = kEndOfOptionsHelp};
const TOption kHelp{.Short = "-h", .Long = "--help", .Help = kHelpHelp};
const TOption kVersion{.Long = "--version", .Help = kVersionHelp};

// "quarvel-cli hilfe" shows the usage as --help does; the usage does not list it.
constexpr std::string_view kHelpCommand = "hilfe";

// Where the usage's option column ends and the help beside it begins.
constexpr std::size_t kOptionColumn = 24;
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kHelpIndent = "        ";

bool IsCalled(const TOption& option, std::string_view word) {
  // Without the test for an empty Short, an empty argument would match every option that has no
  // short name, such as --stealth.
  return word == option.Long || (!option.Short.empty() && word == option.Short);
}

// The pointer leads into the static table of Commands(), so it stays valid until the program ends;
// null means an unknown name.
const TCommandEntry* FindCommand(std::string_view name) {
  const auto& commands = Commands();
  const auto found =
      std::find_if(commands.begin(), commands.end(), [name](const TCommandEntry& c) { return c.Name == name; });
  return found == commands.end() ? nullptr : &*found;
}

// The option of `command` that `word` names, alone or, for an option with a value, as
// "--name=value"; then `value` is what follows the "=".
const TOption* FindOption(const TCommandEntry& command, std::string_view word, std::optional<std::string>& value) {
  for (const TOption* option : command.Options) {
    if (IsCalled(*option, word))
      return option;
    // The "=" must follow the full long name directly: "--password-file=pw.txt" has it at index
    // 15, so the value starts at 16. An option without a Value never matches this way, and
    // "--force=x" ends as an unknown option.
    if (!option->Value.empty() && word.size() > option->Long.size() && word.starts_with(option->Long) &&
        word[option->Long.size()] == '=') {
      value = std::string(word.substr(option->Long.size() + 1));
      return option;
    }
  }
  return nullptr;
}

// "quarvel-cli extract [-f] [PASSWORT] BILD ZIEL": alternative options share one placeholder.
std::string CommandLine(const TCommandEntry& command) {
  std::string line = std::string(kIndent) + std::string(kProgram) + " " + std::string(command.Name);
  std::string_view shown;
  for (const TOption* option : command.Options) {
    const std::string_view word = !option->Placeholder.empty() ? option->Placeholder
                                  : !option->Short.empty()     ? option->Short
                                                               : option->Long;
    // Only the word before is compared, so alternatives must stand next to each other in the
    // entry's Options. For "hide" this gives [--stealth] [PASSWORT], with the second password
    // option dropped.
    if (word != shown)
      line += " [" + std::string(word) + "]";
    shown = word;
  }
  for (const std::string_view operand : command.Operands)
    line += " " + std::string(operand);
  return line + "\n";
}

std::string HelpLines(std::string_view help) {
  std::string lines;
  // At the last line find returns npos, which min cuts to the text's length; start then lies one
  // beyond it and the loop ends. An empty text still gives one line.
  for (std::size_t start = 0; start <= help.size();) {
    const std::size_t end = std::min(help.find('\n', start), help.size());
    lines += std::string(kHelpIndent) + std::string(help.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return lines;
}

// "  --password-file DATEI   liest das Passwort ..."
std::string OptionLine(const TOption& option) {
  std::string names = option.Short.empty() ? std::string() : std::string(option.Short) + ", ";
  names += option.Long;
  if (!option.Value.empty())
    names += " " + std::string(option.Value);
  // "-f, --force" has 11 characters and is padded to 24; names that fill the column or exceed it
  // still get one space before the help.
  names.resize(std::max(kOptionColumn, names.size() + 1), ' ');
  return std::string(kIndent) + names + std::string(option.Help) + "\n";
}

} // namespace

// The order of Operands is the order in which the Run functions index them, and the order of
// entries and options is that of the usage.
const std::vector<TCommandEntry>& Commands() {
  static const std::vector<TCommandEntry> commands = {
      {.Id = TCommandId::Hide,
       .Name = "hide",
       .Operands = {kPictureWord, kFileWord, kOutputWord},
       .Options = {&kStealth, &kAskPassword, &kPasswordFile},
       .Help = kHideHelp,
       .Run = RunHide},
      {.Id = TCommandId::Extract,
       .Name = "extract",
       .Operands = {kPictureWord, kTargetWord},
       .Options = {&kForce, &kAskPassword, &kPasswordFile},
       .Help = kExtractHelp,
       .Run = RunExtract},
      {.Id = TCommandId::Info, .Name = "info", .Operands = {kPictureWord}, .Help = kInfoHelp, .Run = RunInfo},
  };
  return commands;
}

const std::vector<const TOption*>& Options() {
  static const std::vector<const TOption*> options = {&kForce,        &kStealth, &kAskPassword, &kPasswordFile,
                                                      &kEndOfOptions, &kHelp,    &kVersion};
  return options;
}

std::string UsageText() {
  std::string text = std::string(kUsageHeading) + "\n";
  for (const TCommandEntry& command : Commands())
    text += CommandLine(command) + HelpLines(command.Help);
  text += std::string(kOptionsHeading) + "\n";
  for (const TOption* option : Options())
    text += OptionLine(*option);
  return text + std::string(kUsageNotes);
}

// Help wins over version, and either wins over a command, wherever it stands before "--". Option
// values are not told apart here: "--password-file --help" shows the help.
TRequest Request(const std::vector<std::string>& args) {
  bool help = !args.empty() && args[0] == kHelpCommand;
  bool version = false;
  for (const std::string& word : args) {
    if (word == kEndOfOptions.Long)
      break;
    help = help || IsCalled(kHelp, word);
    version = version || IsCalled(kVersion, word);
  }
  return help ? TRequest::Help : version ? TRequest::Version : TRequest::Command;
}

std::optional<TCommand> ParseCommand(const std::vector<std::string>& args) {
  const TCommandEntry* entry = args.empty() ? nullptr : FindCommand(args[0]);
  if (entry == nullptr)
    return std::nullopt;
  TCommand command;
  command.Id = entry->Id;
  bool options = true;
  // Options and operands may be mixed in any order. A flag given twice changes nothing more; of
  // several --password-file values the last one stays.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::optional<std::string> value;
    const TOption* option = options ? FindOption(*entry, word, value) : nullptr;
    // From here on each word is an operand, even one with a leading "-" or a second "--". A lone
    // "-" is an operand before it too, which lets "hide" name standard output.
    if (options && word == kEndOfOptions.Long) {
      options = false;
    } else if (option != nullptr && option->Flag != nullptr) {
      command.*option->Flag = true;
    } else if (option != nullptr) {
      // The value is the next word, whatever it looks like.
      if (!value && ++i == args.size())
        return std::nullopt;
      // With no "=" value, i has already moved on to the next word, so that word is not looked at
      // again as an option or operand. An option that reaches this branch must have Text set.
      command.*option->Text = value ? *value : args[i];
    } else if (options && word.size() > 1 && word[0] == '-') {
      return std::nullopt; // an option this command does not take
    } else {
      command.Operands.push_back(word);
    }
  }
  // Too few and too many operands are both refused; RunHide and RunExtract rely on this when they
  // index Operands without a check.
  if (command.Operands.size() != entry->Operands.size())
    return std::nullopt;
  return command;
}

} // namespace quarvel::cli
