// The command table of quarvel-cli and what is made from it: the usage text and the parser.
#include "CliCommands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quarvel::cli;

// The usage as users and scripts know it; the table must give it byte for byte.
constexpr std::string_view kKnownUsage =
    "Aufruf:\n"
    "  quarvel-cli hide [PASSWORT] BILD DATEI AUSGABE\n"
    "        versteckt DATEI in BILD und speichert das Bild als AUSGABE (\"-\": auf die Standardausgabe)\n"
    "  quarvel-cli extract [-f] [PASSWORT] BILD ZIEL\n"
    "        liest die versteckte Datei aus BILD und schreibt sie nach ZIEL\n"
    "        (mit angehängter Dateiendung, wenn ZIEL sie nicht hat)\n"
    "  quarvel-cli info BILD\n"
    "        zeigt Typ und Größe der versteckten Datei und die Kapazität\n"
    "Optionen:\n"
    "  -f, --force             extract ersetzt eine Datei, die es unter dem Namen schon gibt\n"
    "  --password              fragt auf dem Terminal nach dem Passwort (beim Verstecken zweimal)\n"
    "  --password-file DATEI   liest das Passwort aus DATEI, einer einzigen Zeile (\"-\": Standardeingabe)\n"
    "  --                      beendet die Optionen (für Namen, die mit \"-\" beginnen)\n"
    "  -h, --help              zeigt diese Hilfe\n"
    "  --version               zeigt die Version\n"
    "Mit Passwort wird die Datei komprimiert, verschlüsselt und gegen Änderungen geschützt versteckt.\n"
    "Ein vergessenes Passwort lässt sich nicht wiederherstellen.\n"
    "BILD ist ein BMP-Bild mit 24 oder 32 Bit pro Pixel oder ein PNG-Bild mit 8 Bit für Rot, Grün und Blau\n"
    "(RGB oder RGBA); das Trägerbild behält das Format des Bildes.\n";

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
                std::optional<std::string> file = std::nullopt) {
  TCommand command;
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
  EXPECT_EQ(got->AskPassword, want->AskPassword);
  EXPECT_EQ(got->PasswordFile, want->PasswordFile);
}

const TParseCase kParses[] = {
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

} // namespace
