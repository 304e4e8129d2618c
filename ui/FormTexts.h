// The texts only the windows show, once, by name. The texts they share with the command line
// and the engine are in platform/Texts.h.
#pragma once

namespace quarvel::formtexts {

// The size ratio of page 1 (picture file at least 8.2 times the file to hide).
inline constexpr const char* kPictureTooSmallForFile =
    "Das Bild ist zu klein für die geladene Datei! Das Bild muss mindestens 8,2 mal größer als die Datei sein.";
inline constexpr const char* kFileTooLargeForPicture =
    "Die Datei ist zu Groß für das geladene Bild! Die Datei darf maximal Bildgröße geteilt durch 8,2 groß sein.";

// The wizard's two questions and their captions.
inline constexpr const char* kWizardFileHint = "Bitte wählen Sie die Datei aus, welche Sie verstecken möchten:";
inline constexpr const char* kWizardFileCaption = "Auswahl der Datei";
inline constexpr const char* kWizardPictureHint =
    "Bitte wählen Sie das Bild aus, in welches Sie die Datei verstecken möchten:";
inline constexpr const char* kWizardPictureCaption = "Auswahl des Bildes";

// What a page's last run wrote, in the room after its status panels; %1: the file's path.
inline constexpr const char* kSavedStatus = "Gespeichert: %1";

// Before an extraction replaces a file under a name that no dialog asked about; %1: the name.
inline constexpr const char* kReplaceQuestion = "Die Datei \"%1\" gibt es schon. Soll sie ersetzt werden?";

// The Info window.
inline constexpr const char* kInfoSource = "Quelle: ";
inline constexpr const char* kInfoAbout = "\nMit diesem Programm können Sie eine beliebige Datei in einem Bitmap Bild "
                                          "speichern und diese aus dem Bild auch wieder auslesen.\nGeschrieben von ";
inline constexpr const char* kInfoVersion = "Version: ";
inline constexpr const char* kDonationPurpose = "Bitte spendet etwas. Ich freue mich über jeden Betrag!";
inline constexpr const char* kHomepageFailed = "Internetseite konnte nicht geöffnet werden!";

// Protected hiding: the entry in the "Aktion" menu, the password dialog, page 2's panel.
inline constexpr const char* kProtectEntry = "Mit Passwort schützen";
inline constexpr const char* kPasswordCaption = "Passwort";
inline constexpr const char* kPasswordLabel = "Passwort:";
inline constexpr const char* kPasswordAgainLabel = "Passwort wiederholen:";
inline constexpr const char* kPasswordAboutHide =
    "Die Datei wird komprimiert und mit diesem Passwort verschlüsselt versteckt. Ein vergessenes Passwort lässt sich "
    "nicht wiederherstellen.";
inline constexpr const char* kPasswordAboutExtract = "Die versteckte Datei ist mit einem Passwort geschützt.";
// The keyed hide's password dialog, in lines; %1: the bytes the picture holds keyed.
inline constexpr const char* kPasswordAboutKeyed =
    "Die Datei wird verschlüsselt und unauffällig versteckt.\n"
    "Ohne das Passwort scheint das Bild keine Datei zu enthalten, auch für Quarvel: Wiederfinden lässt sie sich nur "
    "mit \"Aktion\" / \"Mit Passwort öffnen...\".\n"
    "Ein JPEG-Bild bleibt ein JPEG-Bild.\n"
    "So fasst dieses Bild %1 Bytes (ohne Komprimierung).\n"
    "Ein vergessenes Passwort lässt sich nicht wiederherstellen.";
inline constexpr const char* kPasswordsDiffer = "Die Passwörter stimmen nicht überein.";
inline constexpr const char* kShowPassword = "Passwort anzeigen";
// A warning, not a refusal: the hide still takes the password.
inline constexpr const char* kWeakPassword = "Dieses Passwort ist kurz oder weit verbreitet und leicht zu erraten.";
inline constexpr const char* kProtectedPanel = "geschützt";
// The status tips of the two password modes in the "Aktion" menu, short enough for the status
// bar at the window's usual width.
inline constexpr const char* kProtectTip = "Versteckt die Datei komprimiert und mit einem Passwort verschlüsselt.";
inline constexpr const char* kKeyedTip =
    "Versteckt die Datei so, dass das Bild ohne das Passwort keine Datei zu tragen scheint.";

// Keyed hiding: the entries in the "Aktion" menu, page 1's capacity while it is checked, page 2's
// panel for a picture opened with a password; %1: a number.
inline constexpr const char* kKeyedEntry = "Unauffällig verstecken";
inline constexpr const char* kOpenWithPasswordEntry = "Mit Passwort öffnen...";
// Short, to stay within the panel; the tool tip says it in full.
inline constexpr const char* kCapacityKeyedPanel = "%1 B unauffällig";
// %2: the length of the extension the figure is for (the chosen file's, else five).
inline constexpr const char* kCapacityKeyedTip =
    "Das Bild fasst unauffällig %1 Bytes (ohne Komprimierung, Dateiendung mit %2 Zeichen).";
inline constexpr const char* kWithPasswordPanel = "mit Passwort";

// How much the page-1 picture holds (its last status panel, and the panel's tool tip); %1, %2:
// numbers.
inline constexpr const char* kCapacityPanel = "fasst %1 Bytes";
inline constexpr const char* kCapacityProtectedPanel = "%1 B geschützt";
inline constexpr const char* kFillPanel = "%1 % belegt";
// Short, to stay within the panel; the tool tip has the figures.
inline constexpr const char* kTooFullPanel = "zu groß";
// With a password, before it is measured what the file compresses to.
inline constexpr const char* kMayFitPanel = "passt vielleicht";
inline constexpr const char* kMayFitTip = "Komprimiert passt sie vielleicht; das wird gerade gemessen.";
inline constexpr const char* kCapacityTip = "Das Bild fasst %1 Bytes, mit Passwort %2 Bytes (ohne Komprimierung).";
inline constexpr const char* kFillTip = "Die Datei braucht %1 Bytes davon.";

// A carrier is saved in its picture's format; a name with the other format's extension is asked
// again. %1: the format's extension.
inline constexpr const char* kKeepPictureFormat =
    "Das Bild wird in seinem Format gespeichert. Bitte wählen Sie einen Namen mit der Endung .%1!";

// The filter of a dialog for any file (the file to hide, a protected file's target).
inline constexpr const char* kAllFilter = "Alle (*.*)|*.*";

// The filter of the extraction's save dialog: the hidden type, then every file; %1: the type.
inline constexpr const char* kHiddenTypeFilter = "%1-Datei (*.%1)|*.%1|Alle (*.*)|*.*";

// Drag and drop: a drop of more than one file, or of something that is no local file.
inline constexpr const char* kDropOneFile = "Bitte ziehen Sie genau eine Datei in das Fenster.";
inline constexpr const char* kDropFolder = "Bitte ziehen Sie eine Datei, keinen Ordner, in das Fenster.";

// Names of the Info window's pictures for screen readers.
inline constexpr const char* kDonateName = "Spenden";
inline constexpr const char* kLogoName = "Quarvel-Logo: öffnet die Internetseite";

// The progress window's addition for a run that can be stopped: its button, and the question
// that Escape and the window's close button ask.
inline constexpr const char* kStopButton = "Abbrechen";
inline constexpr const char* kStopQuestion =
    "Soll der laufende Vorgang abgebrochen werden? Es wird dann nichts gespeichert.";

// The caption of a refusal's message box.
inline constexpr const char* kErrorCaption = "Fehler";

} // namespace quarvel::formtexts
