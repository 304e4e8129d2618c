#include "Errors.h"

#include "Texts.h"

#include <cerrno>
#include <cstring>

namespace quarvel {

using texts::FormatText;

EConvertError::EConvertError(const std::string& text)
    : EQuarvelError(TErrorKind::Convert, FormatText(texts::kConvertError, {text})) {}

ERangeError::ERangeError() : EQuarvelError(TErrorKind::Range, std::string(texts::kRangeError)) {}

EOutOfMemory::EOutOfMemory() : EQuarvelError(TErrorKind::OutOfMemory, std::string(texts::kOutOfMemory)) {}

EFOpenError::EFOpenError(const std::string& path, const std::string& reason)
    : EQuarvelError(TErrorKind::FileOpen, FormatText(texts::kFileOpenError, {path, reason})) {}

EFCreateError::EFCreateError(const std::string& path, const std::string& reason)
    : EQuarvelError(TErrorKind::FileCreate, FormatText(texts::kFileCreateError, {path, reason})) {}

EFWriteError::EFWriteError(const std::string& path, const std::string& reason)
    : EFCreateError(TErrorKind::FileWrite, FormatText(texts::kFileWriteError, {path, reason})) {}

ETargetExists::ETargetExists(const std::string& path)
    : EFCreateError(TErrorKind::TargetExists, FormatText(texts::kFileCreateError, {path, SystemErrorText(EEXIST)})),
      FPath(path) {}

EInvalidGraphic::EInvalidGraphic() : EQuarvelError(TErrorKind::InvalidPicture, std::string(texts::kInvalidBitmap)) {}

EInvalidArgument::EInvalidArgument(int minValue, int maxValue)
    : EQuarvelError(TErrorKind::InvalidArgument,
                    FormatText(texts::kValueOutOfBounds, {std::to_string(minValue), std::to_string(maxValue)})) {}

std::string SystemErrorText(int errnoValue) {
  switch (errnoValue) {
  case ENOENT: return "Datei oder Verzeichnis nicht gefunden";
  case EACCES: return "Keine Berechtigung";
  case EPERM: return "Die Operation ist nicht erlaubt";
  case ENOSPC: return "Auf dem Gerät ist kein Speicherplatz mehr verfügbar";
  case EDQUOT: return "Der zugewiesene Plattenplatz (Quota) ist überschritten";
  case EISDIR: return "Ist ein Verzeichnis";
  case ENOTDIR: return "Ist kein Verzeichnis";
  case EROFS: return "Das Dateisystem ist nur lesbar";
  case EIO: return "Eingabe-/Ausgabefehler";
  case EFBIG: return "Die Datei ist zu groß";
  case ENAMETOOLONG: return "Der Dateiname ist zu lang";
  case EMFILE:
  case ENFILE: return "Zu viele offene Dateien";
  case ENOMEM: return "Nicht genügend Hauptspeicher verfügbar";
  case EBUSY: return "Das Gerät oder die Ressource ist belegt";
  case ETXTBSY: return "Das Programm wird gerade ausgeführt";
  case EEXIST: return "Die Datei existiert bereits";
  case ELOOP: return "Zu viele Ebenen symbolischer Verknüpfungen";
  case ENXIO: return "Kein solches Gerät oder keine solche Adresse";
  case EPIPE: return "Das empfangende Programm hat die Verbindung geschlossen";
  default: return std::strerror(errnoValue);
  }
}

} // namespace quarvel
