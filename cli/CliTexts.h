// The texts only the command line prints, once, by name. The texts it shares with the window and
// the engine are in platform/Texts.h; "%1", "%2", ... there and here are filled by
// texts::FormatText().
#pragma once

#include <string_view>

namespace quarvel::clitexts {

// The usage, in pieces that CliCommands.cpp puts together with the commands and options it
// declares. The headings:
inline constexpr std::string_view kUsageHeading = "Aufruf:";
inline constexpr std::string_view kOptionsHeading = "Optionen:";

// The names of operands and option values as the usage shows them.
inline constexpr std::string_view kPictureWord = "BILD";
inline constexpr std::string_view kFileWord = "DATEI";
inline constexpr std::string_view kOutputWord = "AUSGABE";
inline constexpr std::string_view kTargetWord = "ZIEL";
// Stands for --password and --password-file DATEI in a command's line.
inline constexpr std::string_view kPasswordWord = "PASSWORT";

// What each command does, under its line; a line break starts another indented line.
inline constexpr std::string_view kHideHelp =
    "versteckt DATEI in BILD und speichert das Bild als AUSGABE (\"-\": auf die Standardausgabe)";
inline constexpr std::string_view kExtractHelp = "liest die versteckte Datei aus BILD und schreibt sie nach ZIEL\n"
                                                 "(mit angehängter Dateiendung, wenn ZIEL sie nicht hat)";
inline constexpr std::string_view kInfoHelp = "zeigt Typ und Größe der versteckten Datei und die Kapazität";

// What each option does, beside it.
inline constexpr std::string_view kForceHelp = "extract ersetzt eine Datei, die es unter dem Namen schon gibt";
inline constexpr std::string_view kStealthHelp = "hide versteckt unauffällig, nur mit PASSWORT zu finden";
inline constexpr std::string_view kAskPasswordHelp =
    "fragt auf dem Terminal nach dem Passwort (beim Verstecken zweimal)";
inline constexpr std::string_view kPasswordFileHelp =
    "liest das Passwort aus DATEI, einer einzigen Zeile (\"-\": Standardeingabe)";
inline constexpr std::string_view kEndOfOptionsHelp = "beendet die Optionen (für Namen, die mit \"-\" beginnen)";
inline constexpr std::string_view kHelpHelp = "zeigt diese Hilfe";
inline constexpr std::string_view kVersionHelp = "zeigt die Version";

// What the usage ends with.
inline constexpr std::string_view kUsageNotes =
    "Mit Passwort wird die Datei komprimiert, verschlüsselt und gegen Änderungen geschützt versteckt.\n"
    "Ein vergessenes Passwort lässt sich nicht wiederherstellen.\n"
    "Mit --stealth ist ohne das Passwort nicht zu erkennen, dass das Bild etwas trägt; extract findet die Datei\n"
    "mit dem Passwort.\n"
    "BILD ist ein BMP-Bild mit 24 oder 32 Bit pro Pixel, ein PNG-Bild mit 8 Bit für Rot, Grün und Blau\n"
    "(RGB oder RGBA) oder ein JPEG-Foto in Farbe; das Trägerbild behält das Format des Bildes, das eines\n"
    "JPEG-Fotos ist PNG oder, mit AUSGABE auf .bmp, BMP (JPEG speichert Farben nicht genau); mit --stealth\n"
    "bleibt ein JPEG-Foto JPEG, die Datei steckt in seinen DCT-Koeffizienten.\n";

// What --version prints; %1: the version.
inline constexpr std::string_view kVersion = "quarvel-cli %1\n";

// How far a run has come, redrawn in place on standard error; %1: the percentage.
inline constexpr std::string_view kProgress = "%1 %";

// The lines of `info`.
inline constexpr std::string_view kInfoType = "Dateityp: ";
inline constexpr std::string_view kInfoSize = "Dateigröße: ";
inline constexpr std::string_view kInfoCapacity = "Kapazität: %1 Bytes";
inline constexpr std::string_view kInfoProtected = "Schutz: mit Passwort verschlüsselt";
inline constexpr std::string_view kInfoProtectedCapacity = "Kapazität mit Passwort: %1 Bytes (ohne Komprimierung)";
// %2: the extension's length the figure assumes (a file's own changes it a little).
inline constexpr std::string_view kInfoKeyedCapacity =
    "Kapazität unauffällig: %1 Bytes (ohne Komprimierung, Dateiendung mit %2 Zeichen)";
// A photo that carries, but not in the keyed mode; %1 says why.
inline constexpr std::string_view kInfoKeyedRefused = "Kapazität unauffällig: keine. %1";

// Asking for a password.
inline constexpr std::string_view kPasswordPrompt = "Passwort: ";
inline constexpr std::string_view kPasswordAgainPrompt = "Passwort wiederholen: ";
inline constexpr std::string_view kPasswordsDiffer = "Die beiden Passwörter stimmen nicht überein.";
inline constexpr std::string_view kNoTerminalForPassword =
    "Es gibt kein Terminal, um nach dem Passwort zu fragen. Geben Sie es mit --password-file an.";
// %1: the password file's name.
inline constexpr std::string_view kPasswordFileLines =
    "Die Passwortdatei \"%1\" hat mehr als eine Zeile. Das Passwort muss allein in ihr stehen (ein Zeilenende "
    "am Schluss ist erlaubt).";
inline constexpr std::string_view kPasswordNeeded =
    "Die versteckte Datei ist mit einem Passwort geschützt. Geben Sie es mit --password oder --password-file an.";

// Refusals of `extract` and `hide`.
inline constexpr std::string_view kTargetExists = "Die Datei \"%1\" gibt es schon. Mit --force (-f) wird sie ersetzt.";
inline constexpr std::string_view kTargetIsPicture =
    "Das Ziel \"%1\" ist das Bild, aus dem gelesen wird; es wird nicht ersetzt.";
inline constexpr std::string_view kNoTerminalOutput =
    "Das Bild wird nicht auf das Terminal geschrieben. Leiten Sie die Standardausgabe in eine Datei oder an ein "
    "Programm um.";
inline constexpr std::string_view kOutputFailed = "Die Ausgabe kann nicht geschrieben werden. %1";
// The carrier keeps its picture's format; %1: the output name, %2: the format's extension.
inline constexpr std::string_view kOutputFormat =
    "Die Ausgabe \"%1\" nennt ein anderes Bildformat als das Bild; das Trägerbild behält sein Format (%2).";

} // namespace quarvel::clitexts
