#include "Cli.h"

#include "CliCommands.h"
#include "CliTexts.h"

#include "Bitmap.h"
#include "CoreDumps.h"
#include "Errors.h"
#include "FileStream.h"
#include "Picture.h"
#include "Protected.h"
#include "Text.h"
#include "Texts.h"
#include "UKManage.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace quarvel {

namespace {

using cli::TCommand;
using texts::FormatText;

// Refused inputs: the message is all the user needs.
struct TRefusal {
  std::string Message;
};

TRefusal Refusal(std::string_view text) { return {std::string(text)}; }

// Set while a progress line stands unfinished on the terminal, so that an interruption ends it.
std::atomic<bool> gProgressLineOpen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The terminal's settings while a password is typed without echo, so that an interruption can
// give the echo back.
struct termios gTerminal {};
std::atomic<int> gSilentTerminal{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The most bytes a password input may have: the longest text that may compose to a password
// short enough, a byte-order mark and a line end. Input is read to one byte beyond, which tells
// a longer one.
constexpr std::size_t kPasswordReadLimit = protect::kMaxComposingBytes + 3 + 2;

// A picture passes the check the window makes; then it is opened, not loaded: the engine reads
// its rows as it walks them, a block at a time, and the picture is never held whole.
std::unique_ptr<TPictureSource> OpenPicture(const std::string& path) {
  const TPictureCheck check = CheckPictureFile(path);
  if (!check.Refusal.empty())
    throw TRefusal{check.Refusal};
  return OpenPictureFile(path);
}

// The carrier keeps its picture's format (a JPEG photo's is a PNG, except in the keyed mode); an
// output named otherwise (`takesName` false) would promise what it is not, and one named as a
// lossy format would lose the file, unless the picture itself carries.
void CheckOutputName(const std::string& output, bool takesName, const TPictureFormat& carrier) {
  if (output == "-")
    return;
  if (const std::string refusal = CarrierNameRefusal(carrier, output); !refusal.empty())
    throw TRefusal{refusal};
  if (!takesName)
    throw TRefusal{FormatText(clitexts::kOutputFormat, {output, "." + std::string(carrier.Extension)})};
}

// With a password, refusals that only the output causes (a folder the user may not write to, a
// name that is a folder) come before the password is read and its key derived, which takes a
// second and 256 MiB: a file is created there and dropped, with the error the carrier's own
// creation would raise. A device or pipe is opened only once, to be written: opening a pipe twice
// would end its reader's input.
void CheckOutputCreatable(const std::string& output) {
  struct stat st {};
  if (output == "-" || (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
    return;
  const TFileStream probe(output, TFileMode::fmCreate);
}

// Draws "NN %" on the terminal while a run goes on: only when the figure changes, and at most a
// few times a second, since a terminal is slow to draw. The line ends with a newline, so that
// whatever is printed next starts on a line of its own.
class TProgressLine {
public:
  TProgressLine(std::ostream& err, bool enabled) : FErr(err), FEnabled(enabled) {}
  ~TProgressLine() { Finish(false); }
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  void Update(std::int64_t done, std::int64_t total) {
    if (!FEnabled || total <= 0)
      return;
    const auto percent = static_cast<int>(std::min<std::int64_t>(done, total) * 100 / total);
    if (percent == FShown)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (FShown >= 0 && now - FDrawn < kInterval)
      return;
    Draw(percent);
    FDrawn = now;
  }

  // Ends the line: at 100 % after a run that completed.
  void Finish(bool complete) {
    if (FShown < 0 || FFinished)
      return;
    FFinished = true;
    if (complete && FShown != 100)
      Draw(100);
    FErr << '\n' << std::flush;
    gProgressLineOpen = false;
  }

private:
  static constexpr std::chrono::milliseconds kInterval{200};
  void Draw(int percent) {
    FShown = percent;
    gProgressLineOpen = true;
    FErr << '\r' << FormatText(clitexts::kProgress, {std::to_string(percent)}) << std::flush;
  }
  std::ostream& FErr;
  bool FEnabled;
  bool FFinished = false;
  int FShown = -1;
  std::chrono::steady_clock::time_point FDrawn{};
};

// A password typed on the terminal, without echo. The terminal is the controlling one, also
// when standard input and output are files. What goes beyond the longest password is read but
// not kept: the password is then refused as too long, never cut.
std::string AskOnTerminal(std::string_view prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0)
    throw Refusal(clitexts::kNoTerminalForPassword);
  struct termios saved {};
  const bool silent = ::tcgetattr(tty, &saved) == 0;
  if (silent) {
    gTerminal = saved;
    gSilentTerminal = tty;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  ssize_t ignored = ::write(tty, prompt.data(), prompt.size());
  std::string typed;
  typed.reserve(kPasswordReadLimit);
  char c = 0;
  for (;;) {
    const ssize_t got = ::read(tty, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0 || c == '\n')
      break;
    if (typed.size() < kPasswordReadLimit)
      typed += c;
  }
  protect::Wipe(&c, 1);
  if (silent) {
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    gSilentTerminal = -1;
  } else {
    ignored = ::write(tty, "\n", 1);
  }
  (void)ignored;
  ::close(tty);
  return typed;
}

// A password file (or standard input for "-"): its one line, without the line end. Everything is
// read, up to a bound far above the longest password, so that a file is never cut: a longer one
// is refused as too long, one with a second line as such.
std::string PasswordFileText(const std::string& path) {
  std::string text;
  text.reserve(kPasswordReadLimit + 1);
  if (path == "-") {
    char buffer[256];
    while (text.size() <= kPasswordReadLimit) {
      const ssize_t got = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, kPasswordReadLimit + 1 - text.size()));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    protect::Wipe(buffer, sizeof buffer);
  } else {
    TFileStream in(path, TFileMode::fmOpenRead);
    TBytes bytes = in.ReadToEnd(kPasswordReadLimit + 1);
    text.assign(bytes.begin(), bytes.end());
    protect::Wipe(bytes.data(), bytes.size());
  }
  if (text.size() > kPasswordReadLimit) {
    protect::Wipe(text.data(), text.size());
    throw TRefusal{FormatText(texts::kPasswordTooLong, {std::to_string(protect::kMaxPasswordBytes)})};
  }
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n')
    end -= end > 1 && text[end - 2] == '\r' ? std::size_t{2} : std::size_t{1};
  const bool lines = text.find('\n') < end;
  protect::Wipe(text.data() + end, text.size() - end);
  text.resize(end);
  if (lines) {
    protect::Wipe(text.data(), text.size());
    throw TRefusal{FormatText(clitexts::kPasswordFileLines, {path})};
  }
  return text;
}

// The password the command was given, as a secret; asked twice on the terminal for a hide.
// "--password-file -" on a terminal is asked as --password is, without echo.
std::shared_ptr<const protect::TSecret> PasswordOf(const TCommand& command, bool twice) {
  const TNoCoreDumps noDumps;
  const bool fromFile = command.PasswordFile && !(*command.PasswordFile == "-" && ::isatty(STDIN_FILENO) == 1);
  std::string typed = fromFile ? PasswordFileText(*command.PasswordFile) : AskOnTerminal(clitexts::kPasswordPrompt);
  if (!fromFile && twice && !typed.empty()) {
    std::string again = AskOnTerminal(clitexts::kPasswordAgainPrompt);
    const bool same = again == typed;
    protect::Wipe(again.data(), again.size());
    if (!same) {
      protect::Wipe(typed.data(), typed.size());
      throw Refusal(clitexts::kPasswordsDiffer);
    }
  }
  try {
    auto secret = std::make_shared<const protect::TSecret>(protect::PasswordFromText(typed));
    protect::Wipe(typed.data(), typed.size());
    return secret;
  } catch (...) {
    protect::Wipe(typed.data(), typed.size());
    throw;
  }
}

bool WantsPassword(const TCommand& command) { return command.AskPassword || command.PasswordFile.has_value(); }

void FollowProgress(KManage& manage, TProgressLine& line, bool showProgress) {
  manage.SetShowProgress(showProgress);
  manage.FOnProgressCount = [&line](std::int64_t done, std::int64_t total) { line.Update(done, total); };
}

// Standard output for a carrier, when AUSGABE is "-"; never a terminal.
std::optional<TFileStream> CarrierOutput(const std::string& output, int outHandle) {
  if (output != "-")
    return std::nullopt;
  // A picture is no text: on a terminal it would only garble the screen.
  if (::isatty(outHandle) == 1)
    throw Refusal(clitexts::kNoTerminalOutput);
  return std::make_optional<TFileStream>(outHandle, "-");
}

// A keyed hide holds the picture whole and a copy of its samples: a picture whose hide would not
// fit the machine's memory is refused before it is loaded (a JPEG photo's coefficients are
// judged by the engine, once they are read).
void CheckKeyedPictureMemory(const std::string& path, const TPictureCheck& check, const std::string& file) {
  if (IsDecodedWhole(path))
    return;
  struct stat st {};
  const std::uint64_t fileBytes = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  CheckKeyedMemory(static_cast<std::uint64_t>(check.PictureBytes) +
                   KeyedHideMemory(KeyedValues(OpenPicture(path)->Layout()), fileBytes, protect::DefaultLimits()));
}

// A hide in the picture loaded whole: the keyed hide reads and writes everywhere in the picture,
// and a picture that is decoded whole anyway (a JPEG photo) may have its carrier written in
// another format than the first its output's name allows.
int HideLoaded(const TCommand& command, int outHandle, std::ostream& err, bool showProgress) {
  if (command.Stealth && !WantsPassword(command))
    throw Refusal(texts::kKeyedNeedsPassword);
  const std::string& output = command.Operands[2];
  const TPictureCheck check = CheckPictureFile(command.Operands[0]);
  if (!check.Refusal.empty())
    throw TRefusal{check.Refusal};
  if (command.Stealth)
    CheckKeyedPictureMemory(command.Operands[0], check, command.Operands[1]);
  TLoadedPicture picture = TLoadedPicture::Load(command.Operands[0], command.Stealth);
  // Keyed, a JPEG photo stays a JPEG: its coefficients carry.
  picture.SetKeyed(command.Stealth);
  CheckOutputName(output, picture.TakesCarrierName(output), picture.CarrierFormat());
  if (WantsPassword(command))
    CheckOutputCreatable(output);
  KManage manage;
  // Keyed, the password is asked once the file is known to fit.
  if (command.Stealth)
    manage.SetPasswordSource([&command] { return PasswordOf(command, true); });
  else if (WantsPassword(command))
    manage.SetPassword(PasswordOf(command, true));
  manage.SetKeyed(command.Stealth);
  TProgressLine progress(err, showProgress);
  FollowProgress(manage, progress, showProgress);
  std::optional<TFileStream> standardOutput = CarrierOutput(output, outHandle);
  TBitmap carrier;
  if (picture.CoefficientsCarry())
    manage.Hide(command.Operands[1], *picture.Coefficients());
  else
    carrier = manage.Hide(command.Operands[1], picture.TakePixels());
  if (standardOutput) {
    picture.SaveCarrier(*standardOutput, carrier);
    standardOutput->Commit();
  } else {
    picture.SaveCarrier(output, carrier);
  }
  progress.Finish(true);
  if (const std::string notice = picture.CarrierNotice(); !notice.empty())
    err << PrintableText(notice) << '\n';
  return 0;
}

int Hide(const TCommand& command, int outHandle, std::ostream& err, bool showProgress) {
  if (command.Stealth || IsDecodedWhole(command.Operands[0]))
    return HideLoaded(command, outHandle, err, showProgress);
  const std::string& output = command.Operands[2];
  const std::unique_ptr<TPictureSource> picture = OpenPicture(command.Operands[0]);
  CheckOutputName(output, !NamesOtherFormat(picture->CarrierFormat(), output), picture->CarrierFormat());
  if (WantsPassword(command))
    CheckOutputCreatable(output);
  KManage manage;
  if (WantsPassword(command))
    manage.SetPassword(PasswordOf(command, true));
  TProgressLine progress(err, showProgress);
  FollowProgress(manage, progress, showProgress);
  std::optional<TFileStream> standardOutput = CarrierOutput(output, outHandle);
  TCarrierFile file = standardOutput ? TCarrierFile(*standardOutput) : TCarrierFile(output);
  manage.Hide(command.Operands[1], *picture, *picture->CarrierWriter(file));
  progress.Finish(true);
  // Parts of the picture that would be false beside the changed pixels were left out: said, but
  // no failure.
  if (const std::string notice = picture->CarrierNotice(); !notice.empty())
    err << PrintableText(notice) << '\n';
  return 0;
}

int Extract(const TCommand& command, std::ostream& out, std::ostream& err, bool showProgress) {
  const std::string& target = command.Operands[1];
  const std::unique_ptr<TPictureSource> picture = OpenPicture(command.Operands[0]);
  KManage manage;
  const bool withPassword = WantsPassword(command) || CarriesProtectedFile(*picture);
  // Asked where someone can answer; a script gets a clear refusal instead of a .qvx file.
  if (withPassword && !WantsPassword(command) && ::isatty(STDIN_FILENO) != 1)
    throw Refusal(clitexts::kPasswordNeeded);
  // With a password, the hidden file's name (and with it the target's) is known only after the
  // key derivation; a target that is the picture itself is refused before the password is read,
  // whatever extension the hidden file turns out to have.
  if (withPassword && picture->IsSameFileAs(target))
    throw TRefusal{FormatText(clitexts::kTargetIsPicture, {target})};
  if (withPassword)
    manage.SetPassword(PasswordOf(command, false));
  TProgressLine progress(err, showProgress);
  FollowProgress(manage, progress, showProgress);
  std::string written;
  // The header is read once, by the extraction itself; these checks come before any target exists.
  // With a password, the check hears only of a file that was authenticated.
  const THeaderCheck check = [&](const std::string&, const std::string& sizeText, const std::string& name) {
    if (!withPassword && !HeaderAnnouncesFile(sizeText, picture->Layout()))
      throw Refusal(picture->Format().NothingHidden);
    CheckTargetName(target);
    if (picture->IsSameFileAs(name))
      throw TRefusal{FormatText(clitexts::kTargetIsPicture, {name})};
    struct stat st {};
    if (!command.Force && ::lstat(name.c_str(), &st) == 0)
      throw TRefusal{FormatText(clitexts::kTargetExists, {name})};
    written = name;
  };
  // The check above sees the target's name free; another program may still write it before the
  // extracted file is in place, and that file is kept too.
  if (!command.Force)
    manage.SetReplaceTarget(TReplace::Never);
  try {
    manage.ExtractFile(target, *picture, check);
  } catch (const ETargetExists& exists) {
    throw TRefusal{FormatText(clitexts::kTargetExists, {exists.Path()})};
  }
  progress.Finish(true);
  out << PrintableText(written) << '\n';
  return 0;
}

int Info(const TCommand& command, std::ostream& out) {
  const std::string& path = command.Operands[0];
  const TPictureCheck check = CheckPictureFile(path);
  if (!check.Refusal.empty())
    throw TRefusal{check.Refusal};
  // A JPEG photo stays a JPEG in the keyed mode: its coefficients carry, not its pixels. They are
  // counted before its pixels are decoded, a row of blocks at a time, so that the two are never
  // held together; coefficients that cannot be read leave the photo a picture for the other modes.
  std::optional<std::uint64_t> photoValues;
  std::string keyedRefusal;
  try {
    photoValues = KeyedValuesOfPhotoFile(path);
  } catch (const ECapacityError& error) {
    if (error.Kind() != TErrorKind::KeyedUnsupported)
      throw;
    keyedRefusal = error.what();
  }
  // Everything is known before anything is printed: a picture gets one answer, its facts or why
  // there are none.
  const std::unique_ptr<TPictureSource> picture = OpenPictureFile(path);
  KManage manage;
  const THeaderInfo header = manage.ReadHeader(*picture);
  const bool found = HeaderAnnouncesFile(header.SizeText, picture->Layout());
  const bool isProtected = found && CarriesProtectedFile(*picture);
  const std::int64_t capacity = CarrierCapacity(picture->Layout());
  const std::uint64_t keyedValues = photoValues ? *photoValues : KeyedValues(picture->Layout());
  if (found) {
    out << clitexts::kInfoType << PrintableText(header.Extension) << '\n';
    out << clitexts::kInfoSize << PrintableText(header.SizeText) << '\n';
    if (isProtected)
      out << clitexts::kInfoProtected << '\n';
  }
  out << FormatText(clitexts::kInfoCapacity, {std::to_string(capacity)}) << '\n';
  out << FormatText(clitexts::kInfoProtectedCapacity, {std::to_string(protect::ProtectedCapacity(capacity))}) << '\n';
  if (keyedRefusal.empty())
    out << FormatText(clitexts::kInfoKeyedCapacity,
                      {std::to_string(KeyedCapacityOfValues(keyedValues, kExtensionFieldBytes)),
                       std::to_string(kExtensionFieldBytes)})
        << '\n';
  else
    out << FormatText(clitexts::kInfoKeyedRefused, {keyedRefusal}) << '\n';
  if (!found)
    throw Refusal(picture->Format().NothingHidden);
  return 0;
}

int Run(const TCommand& command, std::ostream& out, int outHandle, std::ostream& err, bool showProgress) {
  switch (command.Id) {
  case cli::TCommandId::Hide: return Hide(command, outHandle, err, showProgress);
  case cli::TCommandId::Extract: return Extract(command, out, err, showProgress);
  case cli::TCommandId::Info: return Info(command, out);
  }
  return 2; // an id the table does not have: wrong usage
}

// Texts from the picture (its extension, its size field) and names may hold control characters:
// everything printed is shown escaped.
int RunReporting(const TCommand& command, std::ostream& out, int outHandle, std::ostream& err, bool showProgress) {
  try {
    return Run(command, out, outHandle, err, showProgress);
  } catch (const TRefusal& refusal) {
    err << PrintableText(refusal.Message) << '\n';
  } catch (const std::bad_alloc&) {
    err << EOutOfMemory().what() << '\n';
  } catch (const std::exception& error) {
    err << PrintableText(error.what()) << '\n';
  }
  return 1;
}

// The help, the version or the command the words ask for; what goes to standard output is
// gathered in `out`.
int Answer(const std::vector<std::string>& args, std::ostream& out, int outHandle, std::ostream& err,
           bool showProgress) {
  switch (cli::Request(args)) {
  case cli::TRequest::Help: out << cli::UsageText(); return 0;
  case cli::TRequest::Version: out << FormatText(clitexts::kVersion, {QUARVEL_VERSION}); return 0;
  case cli::TRequest::Command: break;
  }
  const std::optional<TCommand> command = cli::ParseCommand(args);
  if (!command) {
    err << cli::UsageText();
    return 2;
  }
  return RunReporting(*command, out, outHandle, err, showProgress);
}

// Writes all of `text`; false, with the reason on `err`, when that fails.
bool WriteAll(int handle, const std::string& text, std::ostream& err) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(handle, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0) {
      err << FormatText(clitexts::kOutputFailed, {SystemErrorText(put < 0 ? errno : ENOSPC)}) << '\n';
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// What a user sends to stop a run, and a reader of our output that went away.
constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void OnInterruption(int signal) {
  RemoveTemporaryFiles();
  if (const int tty = gSilentTerminal.load(); tty >= 0)
    ::tcsetattr(tty, TCSANOW, &gTerminal);
  if (gProgressLineOpen.load()) {
    const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
  }
  // Ended by the signal itself, so that the shell sees why (status 128 + the signal's number).
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

} // namespace

void InstallInterruptionHandlers() {
  for (const int signal : kInterruptions) {
    struct sigaction current {};
    // A signal that the caller chose to ignore (nohup, a background job) stays ignored.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = OnInterruption;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

int RunCli(const std::vector<std::string>& args, int outHandle, std::ostream& err, bool showProgress) {
  // What goes to standard output is gathered and written at the end, so that a failed write is
  // seen with its reason.
  std::ostringstream out;
  const int status = Answer(args, out, outHandle, err, showProgress);
  return WriteAll(outHandle, out.str(), err) ? status : 1;
}

} // namespace quarvel
