// The texts only the command line prints, once, by name. The texts it shares with the window and
// the engine are in platform/Texts.h; "%s" there and here is filled by texts::FormatText().
#pragma once

#include <string_view>

namespace quarvel::clitexts {

inline constexpr std::string_view kUsage =
    "Aufruf:\n"
    "  quarvel-cli hide BILD DATEI AUSGABE   versteckt DATEI in BILD und speichert das Bild als AUSGABE\n"
    "                                        (AUSGABE \"-\": auf die Standardausgabe)\n"
    "  quarvel-cli extract [-f] BILD ZIEL    liest die versteckte Datei aus BILD und schreibt sie nach ZIEL\n"
    "                                        (mit angehängter Dateiendung, wenn ZIEL sie nicht hat)\n"
    "  quarvel-cli info BILD                 zeigt Typ und Größe der versteckten Datei und die Kapazität\n"
    "Optionen:\n"
    "  -f, --force   extract ersetzt eine Datei, die es unter dem Namen schon gibt\n"
    "  --            beendet die Optionen (für Namen, die mit \"-\" beginnen)\n"
    "BILD ist ein BMP-Bild mit 24 oder 32 Bit pro Pixel.\n";

// The lines of `info`.
inline constexpr std::string_view kInfoType = "Dateityp: ";
inline constexpr std::string_view kInfoSize = "Dateigröße: ";
inline constexpr std::string_view kInfoCapacity = "Kapazität: %d Bytes";

// Refusals of `extract` and `hide`.
inline constexpr std::string_view kTargetExists = "Die Datei \"%s\" gibt es schon. Mit --force (-f) wird sie ersetzt.";
inline constexpr std::string_view kTargetIsPicture =
    "Das Ziel \"%s\" ist das Bild, aus dem gelesen wird; es wird nicht ersetzt.";
inline constexpr std::string_view kNoTerminalOutput =
    "Das Bild wird nicht auf das Terminal geschrieben. Leiten Sie die Standardausgabe in eine Datei oder an ein "
    "Programm um.";
inline constexpr std::string_view kOutputFailed = "Die Ausgabe kann nicht geschrieben werden. %s";

} // namespace quarvel::clitexts
