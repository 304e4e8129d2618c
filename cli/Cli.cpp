#include "Cli.h"

#include "CliCommands.h"
#include "CliTexts.h"

#include "Errors.h"
#include "FileStream.h"
#include "Jobs.h"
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

// A carrier keeps its picture's format (THideJob::JudgeName); "-" is standard output, which
// takes any.
void CheckOutputName(const THideJob& job, const std::string& output) {
  if (output == "-")
    return;
  switch (job.JudgeName(output)) {
  case TCarrierName::Taken: return;
  case TCarrierName::Lossy: throw TRefusal{CarrierNameRefusal(job.CarrierFormat(), output)};
  case TCarrierName::OtherFormat:
    throw TRefusal{FormatText(clitexts::kOutputFormat, {output, "." + std::string(job.CarrierFormat().Extension)})};
  }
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

// A password typed on the terminal, without echo, read a byte at a time straight into a secret.
// The terminal is the controlling one, also when standard input and output are files. What goes
// beyond the longest password is read but not kept: the password is then refused as too long,
// never cut.
protect::TSecret AskOnTerminal(std::string_view prompt) {
  // Made before the echo goes, so that a lack of memory cannot leave the terminal silent. The
  // byte after the longest password takes the line end and whatever goes beyond.
  protect::TSecret typed(kPasswordReadLimit + 1);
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
  std::size_t length = 0;
  for (;;) {
    std::uint8_t* const at = typed.Data() + std::min(length, kPasswordReadLimit);
    const ssize_t got = ::read(tty, at, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0 || *at == '\n')
      break;
    if (length < kPasswordReadLimit)
      ++length;
  }
  if (silent) {
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    gSilentTerminal = -1;
  } else {
    ignored = ::write(tty, "\n", 1);
  }
  (void)ignored;
  ::close(tty);
  typed.Truncate(length);
  return typed;
}

// A password file (or standard input for "-"): its one line, without the line end, read straight
// into a secret. Everything is read, up to a bound far above the longest password, so that a file
// is never cut: a longer one is refused as too long, one with a second line as such.
protect::TSecret PasswordFileText(const std::string& path) {
  // One byte beyond the bound tells a longer input.
  protect::TSecret text(kPasswordReadLimit + 1);
  std::size_t length = 0;
  if (path == "-") {
    while (length < text.Size()) {
      const ssize_t got = ::read(STDIN_FILENO, text.Data() + length, text.Size() - length);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      length += static_cast<std::size_t>(got);
    }
  } else {
    length = TFileStream(path, TFileMode::fmOpenRead).Read(text.Data(), text.Size());
  }
  if (length > kPasswordReadLimit)
    throw TRefusal{FormatText(texts::kPasswordTooLong, {std::to_string(protect::kMaxPasswordBytes)})};
  const std::string_view read = text.Text().substr(0, length);
  std::size_t end = length;
  if (end > 0 && read[end - 1] == '\n')
    end -= end > 1 && read[end - 2] == '\r' ? std::size_t{2} : std::size_t{1};
  if (read.substr(0, end).find('\n') != std::string_view::npos)
    throw TRefusal{FormatText(clitexts::kPasswordFileLines, {path})};
  text.Truncate(end);
  return text;
}

// The password the command was given, as a secret; asked twice on the terminal for a hide.
// "--password-file -" on a terminal is asked as --password is, without echo.
std::shared_ptr<const protect::TSecret> PasswordOf(const TCommand& command, bool twice) {
  const bool fromFile = command.PasswordFile && !(*command.PasswordFile == "-" && ::isatty(STDIN_FILENO) == 1);
  const protect::TSecret typed =
      fromFile ? PasswordFileText(*command.PasswordFile) : AskOnTerminal(clitexts::kPasswordPrompt);
  if (!fromFile && twice && !typed.Empty()) {
    const protect::TSecret again = AskOnTerminal(clitexts::kPasswordAgainPrompt);
    if (again.Text() != typed.Text())
      throw Refusal(clitexts::kPasswordsDiffer);
  }
  return std::make_shared<const protect::TSecret>(protect::PasswordFromText(typed.Text()));
}

bool WantsPassword(const TCommand& command) { return command.AskPassword || command.PasswordFile.has_value(); }

// The job's progress drawn on the terminal's line, when progress is shown at all.
TJobRun FollowProgress(TProgressLine& line, bool showProgress) {
  if (!showProgress)
    return {};
  return {.Progress = [&line](std::int64_t done, std::int64_t total) { line.Update(done, total); }};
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

} // namespace

namespace cli {

// The job checks the picture and loads or opens it; the output's name and, with a password,
// that it can be created are judged before the password is read and its key derived, which
// takes a second and 256 MiB. Keyed, the password is asked only once the file is known to fit.
int RunHide(const TCommand& command, const TCommandIo& io) {
  if (command.Stealth && !WantsPassword(command))
    throw Refusal(texts::kKeyedNeedsPassword);
  const TSchemeKind scheme = command.Stealth          ? TSchemeKind::Keyed
                             : WantsPassword(command) ? TSchemeKind::Protected
                                                      : TSchemeKind::Plain;
  const std::string& output = command.Operands[2];
  THideJob job(command.Operands[0], command.Operands[1], scheme);
  CheckOutputName(job, output);
  if (WantsPassword(command))
    CheckOutputCreatable(output);
  if (scheme == TSchemeKind::Keyed)
    job.SetPasswordSource([&command] { return PasswordOf(command, true); });
  else if (scheme == TSchemeKind::Protected)
    job.SetPassword(PasswordOf(command, true));
  TProgressLine progress(io.Err, io.ShowProgress);
  std::optional<TFileStream> standardOutput = CarrierOutput(output, io.OutHandle);
  if (standardOutput)
    job.Run(*standardOutput, FollowProgress(progress, io.ShowProgress));
  else
    job.Run(output, FollowProgress(progress, io.ShowProgress));
  progress.Finish(true);
  // Parts of the picture that would be false beside the changed pixels were left out: said, but
  // no failure.
  if (const std::string notice = job.CarrierNotice(); !notice.empty())
    io.Err << PrintableText(notice) << '\n';
  return 0;
}

int RunExtract(const TCommand& command, const TCommandIo& io) {
  const std::string& target = command.Operands[1];
  TExtractJob job(command.Operands[0]);
  const bool withPassword = WantsPassword(command) || job.CarriesProtectedFile();
  // Asked where someone can answer; a script gets a clear refusal instead of a .qvx file.
  if (withPassword && !WantsPassword(command) && ::isatty(STDIN_FILENO) != 1)
    throw Refusal(clitexts::kPasswordNeeded);
  // With a password, the hidden file's name (and with it the target's) is known only after the
  // key derivation; a target that is the picture itself is refused before the password is read,
  // whatever extension the hidden file turns out to have.
  if (withPassword && job.IsPicture(target))
    throw TRefusal{FormatText(clitexts::kTargetIsPicture, {target})};
  if (withPassword)
    job.SetPassword(PasswordOf(command, false));
  TProgressLine progress(io.Err, io.ShowProgress);
  // These checks come before any target exists.
  const THeaderCheck check = [&](const std::string&, const std::string&, const std::string& name) {
    if (job.IsPicture(name))
      throw TRefusal{FormatText(clitexts::kTargetIsPicture, {name})};
    struct stat st {};
    if (!command.Force && ::lstat(name.c_str(), &st) == 0)
      throw TRefusal{FormatText(clitexts::kTargetExists, {name})};
  };
  // The check above sees the target's name free; another program may still write it before the
  // extracted file is in place, and that file is kept too.
  if (!command.Force)
    job.SetReplaceTarget(TReplace::Never);
  std::string written;
  try {
    written = job.Run(target, check, FollowProgress(progress, io.ShowProgress));
  } catch (const ETargetExists& exists) {
    throw TRefusal{FormatText(clitexts::kTargetExists, {exists.Path()})};
  }
  progress.Finish(true);
  io.Out << PrintableText(written) << '\n';
  return 0;
}

// Everything is known before anything is printed: a picture gets one answer, its facts or why
// there are none.
int RunInfo(const TCommand& command, const TCommandIo& io) {
  const TPictureInfo info = ReadPictureInfo(command.Operands[0]);
  std::ostream& out = io.Out;
  if (info.Found) {
    out << clitexts::kInfoType << PrintableText(info.Extension) << '\n';
    out << clitexts::kInfoSize << PrintableText(info.SizeText) << '\n';
    if (info.Protected)
      out << clitexts::kInfoProtected << '\n';
  }
  out << FormatText(clitexts::kInfoCapacity, {std::to_string(info.Capacities.Plain)}) << '\n';
  out << FormatText(clitexts::kInfoProtectedCapacity, {std::to_string(info.Capacities.Protected)}) << '\n';
  if (info.KeyedRefusal.empty())
    out << FormatText(clitexts::kInfoKeyedCapacity,
                      {std::to_string(info.Capacities.Keyed), std::to_string(kExtensionFieldBytes)})
        << '\n';
  else
    out << FormatText(clitexts::kInfoKeyedRefused, {info.KeyedRefusal}) << '\n';
  if (!info.Found)
    throw Refusal(info.NothingHidden);
  return 0;
}

} // namespace cli

namespace {

int Run(const TCommand& command, std::ostream& out, int outHandle, std::ostream& err, bool showProgress) {
  for (const cli::TCommandEntry& entry : cli::Commands())
    if (entry.Id == command.Id && entry.Run != nullptr)
      return entry.Run(command, {out, outHandle, err, showProgress});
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
