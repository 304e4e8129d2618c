// Errors of the platform layer and the engine. Each carries the German message the user reads;
// the type tells the kind, so callers can react to one kind without parsing text.
#pragma once

#include <stdexcept>
#include <string>

namespace quarvel {

class EQuarvelError : public std::runtime_error {
public:
  explicit EQuarvelError(const std::string& message) : std::runtime_error(message) {}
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
  explicit EFCreateError(const std::string& message) : EQuarvelError(message) {}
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

// A file that is no BMP picture we can work with.
class EInvalidGraphic : public EQuarvelError {
public:
  EInvalidGraphic();
  // A picture of another format that is damaged: the message names the format.
  explicit EInvalidGraphic(const std::string& message) : EQuarvelError(message) {}
};

// A value given to a setter outside the allowed bounds.
class EInvalidArgument : public EQuarvelError {
public:
  EInvalidArgument(int minValue, int maxValue);
};

// The engine refuses its inputs: a file that cannot be hidden, a picture that cannot hold it,
// or a carrier header that announces more than the picture holds.
class ECapacityError : public EQuarvelError {
public:
  explicit ECapacityError(const std::string& message) : EQuarvelError(message) {}
};

// The operating system's reason for a failed call, in German for the errors a user meets
// (missing file, no permission, full disk, ...), otherwise the system's own text.
std::string SystemErrorText(int errnoValue);

} // namespace quarvel
