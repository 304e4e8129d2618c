// The command table of quarvel-cli and what is made from it or must agree with it: the usage
// text, the parser, the bash completion and the manual page. The two files are read from the
// source tree as they are installed.
#include "CliCommands.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quarvel::cli;

// The usage as users and scripts know it; the table must give it byte for byte.
constexpr std::string_view kKnownUsage =
    "Aufruf:\n"
    "  quarvel-cli hide [--stealth] [PASSWORT] BILD DATEI AUSGABE\n"
    "        versteckt DATEI in BILD und speichert das Bild als AUSGABE (\"-\": auf die Standardausgabe)\n"
    "  quarvel-cli extract [-f] [PASSWORT] BILD ZIEL\n"
    "        liest die versteckte Datei aus BILD und schreibt sie nach ZIEL\n"
    "        (mit angehängter Dateiendung, wenn ZIEL sie nicht hat)\n"
    "  quarvel-cli info BILD\n"
    "        zeigt Typ und Größe der versteckten Datei und die Kapazität\n"
    "Optionen:\n"
    "  -f, --force             extract ersetzt eine Datei, die es unter dem Namen schon gibt\n"
    "  --stealth               hide versteckt unauffällig, nur mit PASSWORT zu finden\n"
    "  --password              fragt auf dem Terminal nach dem Passwort (beim Verstecken zweimal)\n"
    "  --password-file DATEI   liest das Passwort aus DATEI, einer einzigen Zeile (\"-\": Standardeingabe)\n"
    "  --                      beendet die Optionen (für Namen, die mit \"-\" beginnen)\n"
    "  -h, --help              zeigt diese Hilfe\n"
    "  --version               zeigt die Version\n"
    "Mit Passwort wird die Datei komprimiert, verschlüsselt und gegen Änderungen geschützt versteckt.\n"
    "Ein vergessenes Passwort lässt sich nicht wiederherstellen.\n"
    "Mit --stealth ist ohne das Passwort nicht zu erkennen, dass das Bild etwas trägt; extract findet die Datei\n"
    "mit dem Passwort.\n"
    "BILD ist ein BMP-Bild mit 24 oder 32 Bit pro Pixel, ein PNG-Bild mit 8 Bit für Rot, Grün und Blau\n"
    "(RGB oder RGBA) oder ein JPEG-Foto in Farbe; das Trägerbild behält das Format des Bildes, das eines\n"
    "JPEG-Fotos ist PNG oder, mit AUSGABE auf .bmp, BMP (JPEG speichert Farben nicht genau); mit --stealth\n"
    "bleibt ein JPEG-Foto JPEG, die Datei steckt in seinen DCT-Koeffizienten.\n";

TEST(CliCommands, UsageIsMadeFromTheTableAsUsersKnowIt) { EXPECT_EQ(UsageText(), kKnownUsage); }

// ---------------------------------------------------------------------------------------------
// The parser: what the words make, or that they make no command.

struct TParseCase {
  const char* Name;
  std::vector<std::string> Args;
  std::optional<TCommand> Expected; // nothing: refused
};

void PrintTo(const TParseCase& row, std::ostream* os) { *os << row.Name; }

TCommand Parsed(TCommandId id, std::vector<std::string> operands, bool force = false, bool ask = false,
                std::optional<std::string> file = std::nullopt, bool stealth = false) {
  TCommand command;
  command.Stealth = stealth;
  command.Id = id;
  command.Operands = std::move(operands);
  command.Force = force;
  command.AskPassword = ask;
  command.PasswordFile = std::move(file);
  return command;
}

class CliParse : public ::testing::TestWithParam<TParseCase> {};

TEST_P(CliParse, MakesTheCommandTheWordsSay) {
  const std::optional<TCommand> got = ParseCommand(GetParam().Args);
  const std::optional<TCommand>& want = GetParam().Expected;
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want)
    return;
  EXPECT_EQ(got->Id, want->Id);
  EXPECT_EQ(got->Operands, want->Operands);
  EXPECT_EQ(got->Force, want->Force);
  EXPECT_EQ(got->Stealth, want->Stealth);
  EXPECT_EQ(got->AskPassword, want->AskPassword);
  EXPECT_EQ(got->PasswordFile, want->PasswordFile);
}

const TParseCase kParses[] = {
    {"HideStealthWithPasswordFile",
     {"hide", "--stealth", "--password-file", "pw", "a.bmp", "b.txt", "c.bmp"},
     Parsed(TCommandId::Hide, {"a.bmp", "b.txt", "c.bmp"}, false, false, "pw", true)},
    {"StealthIsHidesOnly", {"extract", "--stealth", "a.bmp", "aus"}, std::nullopt},
    {"HideOptionsAmongOperands",
     {"hide", "a.bmp", "--password-file", "pw", "b.txt", "--password", "c.bmp"},
     Parsed(TCommandId::Hide, {"a.bmp", "b.txt", "c.bmp"}, false, true, "pw")},
    {"ExtractShortForceAndValueAfterEquals",
     {"extract", "-f", "--password-file=-", "a.png", "aus"},
     Parsed(TCommandId::Extract, {"a.png", "aus"}, true, false, "-")},
    {"EmptyValueAfterEquals",
     {"extract", "--password-file=", "a.bmp", "aus"},
     Parsed(TCommandId::Extract, {"a.bmp", "aus"}, false, false, "")},
    {"ValueIsTheNextWordWhateverItLooksLike",
     {"extract", "--password-file", "--force", "a.bmp", "aus"},
     Parsed(TCommandId::Extract, {"a.bmp", "aus"}, false, false, "--force")},
    {"AfterDoubleDashOptionsAreNames", {"extract", "a.bmp", "--", "-f"}, Parsed(TCommandId::Extract, {"a.bmp", "-f"})},
    {"SecondDoubleDashIsAName", {"info", "--", "--"}, Parsed(TCommandId::Info, {"--"})},
    {"SingleDashIsAName", {"hide", "a.bmp", "-", "-"}, Parsed(TCommandId::Hide, {"a.bmp", "-", "-"})},
    {"NoWords", {}, std::nullopt},
    {"UnknownCommand", {"verstecke", "a.bmp"}, std::nullopt},
    {"CommandAfterOption", {"--force", "extract", "a.bmp", "aus"}, std::nullopt},
    {"ValueMissing", {"extract", "a.bmp", "aus", "--password-file"}, std::nullopt},
    {"ForceIsExtractsOnly", {"hide", "-f", "a.bmp", "b.txt", "c.bmp"}, std::nullopt},
    {"PasswordIsNotInfos", {"info", "--password", "a.bmp"}, std::nullopt},
    {"SwitchTakesNoValue", {"extract", "--force=ja", "a.bmp", "aus"}, std::nullopt},
    {"UnknownLongOption", {"info", "--bild", "a.bmp"}, std::nullopt},
    {"ShortOptionsAreNotJoined", {"extract", "-ff", "a.bmp", "aus"}, std::nullopt},
    {"TooManyOperands", {"info", "a.bmp", "b.bmp"}, std::nullopt},
    {"TooFewOperands", {"hide", "a.bmp", "b.txt"}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(cli, CliParse, ::testing::ValuesIn(kParses),
                         [](const auto& row) { return std::string(row.param.Name); });

// ---------------------------------------------------------------------------------------------
// The bash completion and the manual page name what the table has, and nothing else.

std::string ReadText(const std::string& path) {
  const std::vector<std::uint8_t> bytes = quarvel::test::ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

std::set<std::string> CommandNames() {
  std::set<std::string> names;
  for (const TCommandEntry& command : Commands())
    names.emplace(command.Name);
  return names;
}

// The table's option that `word` names in either form; null for none.
const TOption* OptionNamed(const std::string& word) {
  for (const TOption* option : Options())
    if (word == option->Long || (!option->Short.empty() && word == option->Short))
      return option;
  return nullptr;
}

bool TakesOption(const TCommandEntry& command, const TOption* option) {
  return std::find(command.Options.begin(), command.Options.end(), option) != command.Options.end();
}

// Every run knows these, whatever its command.
bool IsEveryRunsOption(const TOption* option) {
  return std::none_of(Commands().begin(), Commands().end(),
                      [option](const TCommandEntry& command) { return TakesOption(command, option); });
}

// What the completion script offers: the words of each `compgen -W "..."`, under the label of
// the `case` branch it stands in ("" outside one), and the options whose value it skips.
struct TCompletion {
  std::vector<std::pair<std::string, std::vector<std::string>>> Offers;
  std::set<std::string> ValueOptions;
};

TCompletion ReadCompletion() {
  TCompletion completion;
  const std::regex offer(R"re(^\s*(?:([\w*]+)\)\s*)?mapfile .*compgen -W "([^"]*)")re");
  const std::regex skipsValue(R"(^\s*([^)\s]+)\)\s*\(\(i\+\+\)\))");
  std::smatch match;
  for (const std::string& line : Lines(ReadText(QUARVEL_COMPLETION))) {
    if (std::regex_search(line, match, offer)) {
      completion.Offers.emplace_back(match[1].str(), Words(match[2].str()));
    } else if (std::regex_search(line, match, skipsValue)) {
      std::istringstream names(match[1].str());
      for (std::string name; std::getline(names, name, '|');)
        completion.ValueOptions.insert(name);
    }
  }
  return completion;
}

bool AllOptions(const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), [](const std::string& word) { return word[0] == '-'; });
}

// The completion offers the table's commands; before a command only options every run knows;
// after one, each of the command's options at least by its long form, and nothing the command
// does not take. Every option of the table is offered somewhere, and where the operands are
// counted, exactly the options with a value are stepped over with it.
TEST(CliCompletion, OffersTheCommandsAndOptionsOfTheTable) {
  const TCompletion completion = ReadCompletion();
  std::vector<std::string> commands;
  std::vector<std::string> beforeCommand;
  std::map<std::string, std::vector<std::string>> branches; // "*": the commands without a branch of their own
  std::set<const TOption*> offered;
  for (const auto& [label, words] : completion.Offers) {
    if (!label.empty()) {
      branches[label] = words;
    } else if (AllOptions(words)) {
      beforeCommand = words;
    } else {
      commands = words;
      continue;
    }
    for (const std::string& word : words) {
      const TOption* option = OptionNamed(word);
      ASSERT_NE(option, nullptr) << word << " is offered, but the table has no such option";
      offered.insert(option);
    }
  }
  EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()), CommandNames());
  for (const std::string& word : beforeCommand)
    EXPECT_TRUE(IsEveryRunsOption(OptionNamed(word))) << word << " is offered before a command";
  for (const auto& [label, words] : branches)
    EXPECT_TRUE(label == "*" || CommandNames().count(label)) << label << " is no command of the table";

  for (const TCommandEntry& command : Commands()) {
    SCOPED_TRACE(std::string(command.Name));
    auto branch = branches.find(std::string(command.Name));
    if (branch == branches.end())
      branch = branches.find("*");
    ASSERT_NE(branch, branches.end());
    const std::vector<std::string>& words = branch->second;
    for (const TOption* option : command.Options)
      EXPECT_TRUE(std::count(words.begin(), words.end(), option->Long)) << option->Long << " is not offered";
    for (const std::string& word : words)
      EXPECT_TRUE(TakesOption(command, OptionNamed(word)) || IsEveryRunsOption(OptionNamed(word)))
          << word << " is offered, but the command does not take it";
  }
  for (const TOption* option : Options())
    EXPECT_TRUE(offered.count(option)) << option->Long << " is never offered";

  std::set<std::string> valueOptions;
  for (const TOption* option : Options())
    if (!option->Value.empty())
      valueOptions.emplace(option->Long);
  EXPECT_EQ(completion.ValueOptions, valueOptions) << "the options whose value the completion steps over";
}

// The manual page's lines by section (".SH NAME"), with "\-" read as "-".
std::map<std::string, std::vector<std::string>> ManualSections() {
  std::map<std::string, std::vector<std::string>> sections;
  std::string section;
  for (std::string line : Lines(ReadText(QUARVEL_MAN_PAGE))) {
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;)
      line.erase(at, 1);
    if (line.rfind(".SH ", 0) == 0)
      section = line.substr(4);
    else
      sections[section].push_back(line);
  }
  return sections;
}

// The words of a line of the manual page without its macro, its brackets and bars, its quotes
// and the ", " between two forms of an option.
std::vector<std::string> ManualWords(std::string line) {
  for (std::size_t at; (at = line.find("\", \"")) != std::string::npos;)
    line.replace(at, 4, " ");
  line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
  std::vector<std::string> words;
  for (const std::string& word : Words(line))
    if (word[0] != '.' && word != "[" && word != "]" && word != "|")
      words.push_back(word);
  return words;
}

// How the manual page lists an option: "-f --force", "--password-file DATEI".
std::string ManualForm(const TOption& option) {
  std::string form = option.Short.empty() ? std::string() : std::string(option.Short) + " ";
  form += option.Long;
  return option.Value.empty() ? form : form + " " + std::string(option.Value);
}

// The synopsis: a block per command, ended by ".br", and a last one for the options every run
// knows. Each option is named in one of its forms, followed by the name of its value if it
// takes one; the operands stand on the ".I" line.
TEST(CliManualPage, SynopsisHasTheCommandsOptionsAndOperandsOfTheTable) {
  auto sections = ManualSections();
  std::vector<std::vector<std::string>> blocks(1);
  for (const std::string& line : sections["ÜBERSICHT"]) {
    if (line == ".br")
      blocks.emplace_back();
    else
      blocks.back().push_back(line);
  }
  std::set<std::string> described;
  for (const std::vector<std::string>& block : blocks) {
    ASSERT_FALSE(block.empty());
    const std::vector<std::string> head = ManualWords(block[0]);
    ASSERT_FALSE(head.empty());
    ASSERT_EQ(head[0], "quarvel-cli");
    SCOPED_TRACE(block[0]);
    std::set<std::string> named; // the options' long forms
    std::vector<std::string> operands;
    const TOption* last = nullptr;
    for (std::size_t i = 1; i < block.size(); ++i) {
      const std::vector<std::string> words = ManualWords(block[i]);
      if (block[i].rfind(".I ", 0) == 0) {
        operands.insert(operands.end(), words.begin(), words.end());
        continue;
      }
      for (const std::string& word : words) {
        const TOption* option = OptionNamed(word);
        if (option != nullptr)
          named.emplace(option->Long);
        else
          EXPECT_TRUE(last != nullptr && word == last->Value)
              << word << " is neither an option of the table nor the value of the option before it";
        last = option;
      }
    }
    if (head.size() == 1) {
      for (const std::string& name : named)
        EXPECT_TRUE(IsEveryRunsOption(OptionNamed(name))) << name << " needs a command";
      EXPECT_TRUE(operands.empty());
      continue;
    }
    ASSERT_EQ(head.size(), 2u);
    described.insert(head[1]);
    const auto command = std::find_if(Commands().begin(), Commands().end(),
                                      [&](const TCommandEntry& entry) { return entry.Name == head[1]; });
    ASSERT_NE(command, Commands().end()) << head[1] << " is no command of the table";
    std::set<std::string> takes;
    for (const TOption* option : command->Options)
      takes.emplace(option->Long);
    EXPECT_EQ(named, takes);
    EXPECT_EQ(operands, std::vector<std::string>(command->Operands.begin(), command->Operands.end()));
  }
  EXPECT_EQ(described, CommandNames());
}

// Under BEFEHLE each command with its operands (".B hide \fIBILD DATEI AUSGABE\fP"); under
// OPTIONEN each option in all its forms with its value, in the line after ".TP".
TEST(CliManualPage, DescribesTheCommandsAndOptionsOfTheTable) {
  auto sections = ManualSections();
  std::map<std::string, std::string> commands;
  const std::regex commandLine(R"(^\.B (\S+) \\fI(.*)\\fP$)");
  std::smatch match;
  for (const std::string& line : sections["BEFEHLE"])
    if (std::regex_match(line, match, commandLine))
      commands[match[1].str()] = match[2].str();
  std::map<std::string, std::string> tableCommands;
  for (const TCommandEntry& command : Commands()) {
    std::string operands;
    for (const std::string_view operand : command.Operands)
      operands += (operands.empty() ? "" : " ") + std::string(operand);
    tableCommands[std::string(command.Name)] = operands;
  }
  EXPECT_EQ(commands, tableCommands);

  std::set<std::string> options;
  const std::vector<std::string>& lines = sections["OPTIONEN"];
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP")
      continue;
    std::string form;
    for (const std::string& word : ManualWords(lines[i + 1]))
      form += (form.empty() ? "" : " ") + word;
    options.insert(form);
  }
  std::set<std::string> tableOptions;
  for (const TOption* option : Options())
    tableOptions.insert(ManualForm(*option));
  EXPECT_EQ(options, tableOptions);
}

} // namespace
