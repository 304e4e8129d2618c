// Every German text that the platform and the engine give the user, once, by name. The command
// line's own texts are in cli/CliTexts.h, the window's beside the window (ui/FormTexts.h).
//
// "%1" to "%9" in a text stand for the first to ninth value FormatText() puts in; numbered, so
// that a translation can put them in another order. A "%" before anything else is a percent sign.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quarvel::texts {

// The platform's errors.
inline constexpr std::string_view kConvertError = "'%1' ist kein gültiger Integerwert";
inline constexpr std::string_view kRangeError = "Fehler bei Bereichsprüfung";
inline constexpr std::string_view kOutOfMemory = "Zu wenig Arbeitsspeicher";
inline constexpr std::string_view kFileOpenError = "Datei %1 kann nicht geöffnet werden. %2";
inline constexpr std::string_view kFileCreateError = "Datei \"%1\" kann nicht erstellt werden. %2";
inline constexpr std::string_view kFileWriteError = "Datei \"%1\" kann nicht geschrieben werden. %2";
inline constexpr std::string_view kInvalidBitmap = "Bitmap ist ungültig";
inline constexpr std::string_view kValueOutOfBounds = "Wert muss zwischen %1 und %2 liegen";
// A run the user stopped; said only where a message must name it (the windows say nothing).
inline constexpr std::string_view kCancelled = "Abgebrochen.";
// Reasons that follow the open error where the system gives none.
inline constexpr std::string_view kNotARegularFile = "Das ist keine gewöhnliche Datei";
inline constexpr std::string_view kChangedWhileRead =
    "Die Datei ist kürzer als erwartet; sie wurde wohl während des Lesens geändert";

// The system's reasons for a failed call that a user meets, in German (SystemErrorText); the
// system's own text stands for the rest.
inline constexpr std::string_view kReasonNotFound = "Datei oder Verzeichnis nicht gefunden";
inline constexpr std::string_view kReasonNoPermission = "Keine Berechtigung";
inline constexpr std::string_view kReasonNotPermitted = "Die Operation ist nicht erlaubt";
inline constexpr std::string_view kReasonDiskFull = "Auf dem Gerät ist kein Speicherplatz mehr verfügbar";
inline constexpr std::string_view kReasonQuota = "Der zugewiesene Plattenplatz (Quota) ist überschritten";
inline constexpr std::string_view kReasonIsFolder = "Ist ein Verzeichnis";
inline constexpr std::string_view kReasonNotFolder = "Ist kein Verzeichnis";
inline constexpr std::string_view kReasonReadOnly = "Das Dateisystem ist nur lesbar";
inline constexpr std::string_view kReasonInputOutput = "Eingabe-/Ausgabefehler";
inline constexpr std::string_view kReasonFileTooLarge = "Die Datei ist zu groß";
inline constexpr std::string_view kReasonNameTooLong = "Der Dateiname ist zu lang";
inline constexpr std::string_view kReasonTooManyFiles = "Zu viele offene Dateien";
inline constexpr std::string_view kReasonNoMemory = "Nicht genügend Hauptspeicher verfügbar";
inline constexpr std::string_view kReasonBusy = "Das Gerät oder die Ressource ist belegt";
inline constexpr std::string_view kReasonRunning = "Das Programm wird gerade ausgeführt";
inline constexpr std::string_view kReasonExists = "Die Datei existiert bereits";
inline constexpr std::string_view kReasonLinkLoop = "Zu viele Ebenen symbolischer Verknüpfungen";
inline constexpr std::string_view kReasonNoDevice = "Kein solches Gerät oder keine solche Adresse";
inline constexpr std::string_view kReasonReaderGone = "Das empfangende Programm hat die Verbindung geschlossen";

// PNG pictures.
inline constexpr std::string_view kInvalidPng = "PNG-Bild ist ungültig";
inline constexpr std::string_view kPngNotACarrier =
    "Das PNG-Bild %1. Versteckt werden kann nur in Bildern mit 8 Bit für Rot, Grün und Blau (RGB oder RGBA).";
inline constexpr std::string_view kPngPalette = "hat eine Farbpalette";
inline constexpr std::string_view kPngGrey = "ist ein Graustufenbild";
inline constexpr std::string_view kPngSixteenBits = "hat 16 Bit pro Farbwert";
inline constexpr std::string_view kPngFewBits = "hat weniger als 8 Bit pro Farbwert";
// A PNG picture's chunks are "Blöcke"; those besides the pixels and the palette "Zusatzblöcke".
inline constexpr std::string_view kPngTooManyChunks =
    "Das PNG-Bild hat mehr als %1 Zusatzblöcke (Texte, Farbprofile, Bilder einer Animation und "
    "Ähnliches); so viele nimmt Quarvel nicht an.";
inline constexpr std::string_view kPngChunkTooLarge =
    "Das PNG-Bild hat einen Block \"%1\" mit mehr als %2; einen so großen Zusatzblock nimmt Quarvel "
    "nicht an.";
inline constexpr std::string_view kPngChunksTooLarge =
    "Das PNG-Bild hat Zusatzblöcke mit zusammen mehr als %1; so viel nimmt Quarvel nicht an.";
inline constexpr std::string_view kPngUnknownCritical =
    "Das PNG-Bild hat einen kritischen Block \"%1\", den Quarvel nicht kennt; ohne ihn lässt sich das "
    "Bild nicht sicher lesen.";
// JPEG photos.
inline constexpr std::string_view kInvalidJpeg = "JPEG-Bild ist ungültig";
inline constexpr std::string_view kJpegNotACarrier =
    "Das JPEG-Bild %1. Versteckt werden kann nur in JPEG-Bildern mit 8 Bit für Rot, Grün und Blau.";
inline constexpr std::string_view kJpegGrey = "ist ein Graustufenbild";
inline constexpr std::string_view kJpegCmyk = "hat CMYK-Farben (für den Druck)";
inline constexpr std::string_view kJpegPrecision = "hat mehr als 8 Bit pro Farbwert";
inline constexpr std::string_view kJpegProcess =
    "ist auf eine Art komprimiert (verlustfrei, hierarchisch oder arithmetisch), die Quarvel nicht lesen kann";
inline constexpr std::string_view kJpegTooMuchMemory =
    "Das JPEG-Bild braucht zum Lesen mehr als %1 Speicher; so viel nimmt Quarvel nicht an.";
inline constexpr std::string_view kJpegTooMuchWork =
    "Das JPEG-Bild ist in so vielen Durchgängen (Scans) gespeichert, dass Quarvel es zum Lesen mehr als %1-mal "
    "ganz durchgehen müsste; so viel Arbeit nimmt Quarvel nicht an.";
// A photo whose pixels can be read, but not its coefficients, in which the keyed mode hides; %1 is
// the reason, a sentence.
inline constexpr std::string_view kJpegNotKeyed = "Dieses JPEG-Bild kann keine unauffällig versteckte Datei tragen. %1";
inline constexpr std::string_view kJpegCoefficientsBeyondRange =
    "Einige seiner Koeffizienten liegen außerhalb dessen, was ein JPEG-Bild enthalten darf.";
// Sizes in the texts above.
inline constexpr std::string_view kSizeMiB = "%1 MiB";
inline constexpr std::string_view kSizeBytes = "%1 Bytes";
// The names of the chunks a carrier does not keep, after a hide ("Nicht übernommen: iDOT, caBX"),
// and what stands between two of them.
inline constexpr std::string_view kNotKept = "Nicht übernommen: %1";
inline constexpr std::string_view kNotKeptSeparator = ", ";

// The picture formats, as the dialogs offer them: each alone, and all of them under one name.
inline constexpr std::string_view kBitmapFilter = "Bitmap (*.bmp)|*.bmp";
inline constexpr std::string_view kPngFilter = "PNG (*.png)|*.png";
inline constexpr std::string_view kJpegFilter = "JPEG (*.jpg *.jpeg)|*.jpg;*.jpeg";
// A carrier named as a JPEG: a JPEG's compression would change the low bits that hold the file.
inline constexpr std::string_view kJpegCarrierLossy =
    "JPEG speichert Farben nicht genau; die versteckte Datei ginge verloren. Bitte als .png speichern.";
inline constexpr std::string_view kPicturesFilterName = "Bilder";

// The picture check that the window and the command line share.
inline constexpr std::string_view kNotAPictureName =
    "Die Datei muss ein Bitmap-Bild (*.bmp), ein PNG-Bild (*.png) oder ein JPEG-Bild (*.jpg, *.jpeg) sein!";
inline constexpr std::string_view kTooFewBits =
    "Das geladene Bitmap hat eine zu geringe Farbdichte, um Informationen in ihm zu speichern. "
    "Benutzen Sie ein Bitmap mit mindestens 24 Bit Farbtiefe pro Pixel!";

// The engine's refusals.
inline constexpr std::string_view kExtensionTooLong =
    "Die Dateiendung ist zu lang! Sie darf höchstens 5 Zeichen haben.";
inline constexpr std::string_view kFileEmpty = "Die Datei ist leer und kann nicht versteckt werden!";
inline constexpr std::string_view kFileTooLarge =
    "Die Datei ist zu groß! Es können höchstens 268435455 Bytes versteckt werden.";
inline constexpr std::string_view kPictureTooSmall =
    "Das Bild ist zu klein für die Datei! Es fasst höchstens %1 Bytes.";
inline constexpr std::string_view kAnnouncedTooLarge =
    "Die im Bild angegebene Dateigröße ist größer, als das Bild fassen kann!";
inline constexpr std::string_view kNoHiddenFile = "In diesem Bitmap scheint keine Datei gespeichert zu sein!";
// The same for a picture of another format (a PNG): it is no bitmap.
inline constexpr std::string_view kNoHiddenFileInPicture = "In diesem Bild scheint keine Datei gespeichert zu sein!";

// Protected hiding.
inline constexpr std::string_view kPasswordEmpty = "Das Passwort darf nicht leer sein.";
inline constexpr std::string_view kPasswordTooLong = "Das Passwort ist zu lang! Es darf höchstens %1 Bytes haben.";
inline constexpr std::string_view kNoProtectedFile = "Das Bild enthält keine mit Passwort geschützte Datei.";
inline constexpr std::string_view kWrongPassword = "Das Passwort ist falsch oder die versteckte Datei ist beschädigt.";
inline constexpr std::string_view kContainerCut =
    "Die versteckte Datei ist unvollständig: Sie wurde abgeschnitten oder beschädigt.";
inline constexpr std::string_view kNotAContainer =
    "Die versteckte Datei ist keine mit Passwort geschützte Quarvel-Datei oder sie ist beschädigt.";
inline constexpr std::string_view kNewerContainer =
    "Die versteckte Datei wurde von einer neueren Quarvel-Version geschützt (Format %1) und kann hier nicht "
    "gelesen werden.";
inline constexpr std::string_view kUnsafeLimits =
    "Die versteckte Datei verlangt für ihr Passwort mehr Speicher oder Rechenzeit, als Quarvel zulässt; sie ist "
    "wohl beschädigt.";
inline constexpr std::string_view kExtensionTooLongProtected =
    "Die Dateiendung ist zu lang! Sie darf höchstens 255 Zeichen haben.";
inline constexpr std::string_view kPictureTooSmallProtected =
    "Das Bild ist zu klein für die geschützte Datei! Geschützt braucht sie %1 Bytes, das Bild fasst höchstens %2 "
    "Bytes.";
// The keyed mode ("Unauffällig verstecken"); %1: the file's bytes, compressed where that makes
// them fewer, %2: what the picture holds keyed of a file with this extension (the figure `info`
// and the window show, for the same extension).
inline constexpr std::string_view kPictureTooSmallKeyed =
    "Das Bild ist zu klein, um die Datei unauffällig zu verstecken! Sie braucht auch komprimiert %1 Bytes, das "
    "Bild fasst unauffällig höchstens %2 Bytes.";
inline constexpr std::string_view kKeyedNeedsPassword = "Unauffällig verstecken geht nur mit einem Passwort.";
// %1: what a keyed hide in the picture would hold in memory, %2: what the machine has available.
inline constexpr std::string_view kKeyedTooMuchMemory =
    "Zum unauffälligen Verstecken in diesem Bild braucht Quarvel etwa %1 Arbeitsspeicher, verfügbar sind nur %2.";
// A hide asked of a picture in a way it cannot carry: keyed, the walk goes everywhere in the
// picture, which must be whole in memory; a picture stored with inexact colours (a photo, whose
// coefficients are handed over) loses a visible header, and carries only keyed.
inline constexpr std::string_view kKeyedNeedsWholePicture =
    "Unauffällig verstecken geht nur in einem ganz geladenen Bild.";
inline constexpr std::string_view kCoefficientsCarryOnlyKeyed =
    "In diesem Bild kann eine Datei nur unauffällig versteckt werden: Es speichert Farben nicht genau, sodass die "
    "versteckte Datei sonst verloren ginge.";
// Whether a picture carries nothing or the password is wrong cannot be told apart, by design.
inline constexpr std::string_view kNothingForPassword =
    "Mit diesem Passwort ist in dem Bild keine Datei zu finden: Das Passwort ist falsch, oder das Bild trägt keine "
    "versteckte Datei.";

// `pattern` with each "%1" to "%9" replaced by that value of `values` (the first for "%1"), in one
// pass: a value that holds "%2" itself stays as it is. A number without a value, "%0", "%%" and a
// "%" before anything else but a digit stay as they are.
std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> values);
// A size for the user: whole MiB as such ("64 MiB"), anything else in bytes.
std::string SizeText(std::uint64_t bytes);

} // namespace quarvel::texts
