/*
 * Builds each error's user message from the templates in Texts.h and fixes its kind, so that
 * throwers pass only the variable parts. File errors take a path and a reason, which callers
 * usually get by handing errno to SystemErrorText.
 */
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

// Goes through the protected constructor of EFCreateError, so a handler for that family catches it
// too while Kind() still tells FileWrite apart.
EFWriteError::EFWriteError(const std::string& path, const std::string& reason)
    : EFCreateError(TErrorKind::FileWrite, FormatText(texts::kFileWriteError, {path, reason})) {}

// The reason is the constant EEXIST, not errno: the stream also throws this after an lstat that
// succeeded, when errno says nothing about the target.
ETargetExists::ETargetExists(const std::string& path)
    : EFCreateError(TErrorKind::TargetExists, FormatText(texts::kFileCreateError, {path, SystemErrorText(EEXIST)})),
      FPath(path) {}

EInvalidGraphic::EInvalidGraphic() : EQuarvelError(TErrorKind::InvalidPicture, std::string(texts::kInvalidBitmap)) {}

EInvalidArgument::EInvalidArgument(int minValue, int maxValue)
    : EQuarvelError(TErrorKind::InvalidArgument,
                    FormatText(texts::kValueOutOfBounds, {std::to_string(minValue), std::to_string(maxValue)})) {}

ECancelled::ECancelled() : EQuarvelError(TErrorKind::Cancelled, std::string(texts::kCancelled)) {}

std::string SystemErrorText(int errnoValue) {
  switch (errnoValue) {
  case ENOENT: return std::string(texts::kReasonNotFound);
  case EACCES: return std::string(texts::kReasonNoPermission);
  case EPERM: return std::string(texts::kReasonNotPermitted);
  case ENOSPC: return std::string(texts::kReasonDiskFull);
  case EDQUOT: return std::string(texts::kReasonQuota);
  case EISDIR: return std::string(texts::kReasonIsFolder);
  case ENOTDIR: return std::string(texts::kReasonNotFolder);
  case EROFS: return std::string(texts::kReasonReadOnly);
  case EIO: return std::string(texts::kReasonInputOutput);
  // A write past the file size limit gets here only while SIGXFSZ is ignored
  // (IgnoreFileSizeSignal); by default that signal ends the process.
  case EFBIG: return std::string(texts::kReasonFileTooLarge);
  case ENAMETOOLONG: return std::string(texts::kReasonNameTooLong);
  case EMFILE:
  case ENFILE: return std::string(texts::kReasonTooManyFiles);
  case ENOMEM: return std::string(texts::kReasonNoMemory);
  case EBUSY: return std::string(texts::kReasonBusy);
  case ETXTBSY: return std::string(texts::kReasonRunning);
  case EEXIST: return std::string(texts::kReasonExists);
  case ELOOP: return std::string(texts::kReasonLinkLoop);
  // Opening a pipe for writing with O_NONBLOCK gives ENXIO when nobody reads from it.
  case ENXIO: return std::string(texts::kReasonNoDevice);
  case EPIPE: return std::string(texts::kReasonReaderGone);
  // The text is copied into the returned string at once, since a later strerror call may overwrite
  // its buffer.
  default: return std::strerror(errnoValue);
  }
}

} // namespace quarvel
