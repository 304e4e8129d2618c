// Errors of the platform layer and the engine. Each carries the German message the user reads
// and a kind: code that decides what to do compares the kind, never the message, so a text can
// be reworded or translated without changing what the program does. The types remain for
// catching a whole family (every EFCreateError, every protect::EProtectionError).
#pragma once

#include <stdexcept>
#include <string>

namespace quarvel {

enum class TErrorKind {
  Convert,            // a text that does not read as an integer
  Range,              // a value outside the range its type or use allows
  OutOfMemory,        // memory for a buffer could not be had
  FileOpen,           // a file cannot be opened or read
  FileCreate,         // a file cannot be created
  FileWrite,          // a created file whose bytes could not all be written
  TargetExists,       // a file that was not to be replaced is there under the name
  InvalidPicture,     // a damaged file, or one that is no picture of a format we read
  UnsupportedPicture, // a sound picture that cannot carry: a PNG with a palette, beyond its limits, ...
  KeyedUnsupported,   // a picture that carries, but not in the keyed mode (a photo's coefficients)
  // A picture that cannot carry a file in the way asked, as it was handed over: keyed in a picture
  // read a block at a time, anything but keyed in a photo's coefficients.
  SchemeUnsupported,
  InvalidArgument, // a value given to a setter outside its bounds
  Capacity,        // a file that cannot be hidden, or a carrier header that announces too much
  // A protected file.
  PasswordEmpty,
  PasswordTooLong,
  WrongPassword,   // a chunk failed its authentication: the password is wrong or the carrier changed
  ContainerCut,    // the password opened it, but the final chunk is missing
  NotAContainer,   // no container of ours, or one a writer of ours would never make
  NewerFormat,     // a container of a later format version
  UnsafeLimits,    // a container whose key derivation asks for more than we allow
  NoProtectedFile, // a password was given, and the picture holds no container
  // The user stopped the run (TCancel): nothing was written, and there is nothing to tell.
  Cancelled,
};

class EQuarvelError : public std::runtime_error {
public:
  EQuarvelError(TErrorKind kind, const std::string& message) : std::runtime_error(message), FKind(kind) {}
  TErrorKind Kind() const noexcept { return FKind; }

private:
  TErrorKind FKind;
};

// A text that does not read as an integer (or a character that is no digit).
class EConvertError : public EQuarvelError {
public:
  explicit EConvertError(const std::string& text);
};

// A value outside the range its type or use allows.
class ERangeError : public EQuarvelError {
public:
  ERangeError();
};

// Memory for a buffer could not be had.
class EOutOfMemory : public EQuarvelError {
public:
  EOutOfMemory();
};

// A file that cannot be opened or read.
class EFOpenError : public EQuarvelError {
public:
  EFOpenError(const std::string& path, const std::string& reason);
};

// A file that cannot be created or fully written.
class EFCreateError : public EQuarvelError {
public:
  EFCreateError(const std::string& path, const std::string& reason);

protected:
  EFCreateError(TErrorKind kind, const std::string& message) : EQuarvelError(kind, message) {}
};

// A file that was created but whose bytes could not all be written (a full disk, a reader of a
// pipe that went away).
class EFWriteError : public EFCreateError {
public:
  EFWriteError(const std::string& path, const std::string& reason);
};

// A file that was not to replace another one, and another one is (or appeared) under its name.
class ETargetExists : public EFCreateError {
public:
  explicit ETargetExists(const std::string& path);
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

// A file that is no picture we can work with: damaged, truncated, or not of a format we read.
class EInvalidGraphic : public EQuarvelError {
public:
  EInvalidGraphic();
  // A picture of another format that is damaged: the message names the format.
  explicit EInvalidGraphic(const std::string& message) : EQuarvelError(TErrorKind::InvalidPicture, message) {}
};

// A value given to a setter outside the allowed bounds.
class EInvalidArgument : public EQuarvelError {
public:
  EInvalidArgument(int minValue, int maxValue);
};

// The engine refuses its inputs: a file that cannot be hidden, a picture that cannot hold it,
// or a carrier header that announces more than the picture holds. A picture that cannot carry
// at all, whatever the file, is of the kind UnsupportedPicture; one that cannot carry in the
// way asked, of the kind SchemeUnsupported.
class ECapacityError : public EQuarvelError {
public:
  explicit ECapacityError(const std::string& message, TErrorKind kind = TErrorKind::Capacity)
      : EQuarvelError(kind, message) {}
};

// A run that stopped at its next step because the user asked it to (TCancel in Cancel.h).
// Front ends show no message for it: the user knows.
class ECancelled : public EQuarvelError {
public:
  ECancelled();
};

// The operating system's reason for a failed call, in German for the errors a user meets
// (missing file, no permission, full disk, ...), otherwise the system's own text.
std::string SystemErrorText(int errnoValue);

} // namespace quarvel
