#include "Cli.h"

#include "CliTexts.h"

#include "Bitmap.h"
#include "CoreDumps.h"
#include "Errors.h"
#include "FileStream.h"
#include "Png.h"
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

// The most bytes a password input may have: the longest password, a byte-order mark and a line
// end. Input is read to one byte beyond, which tells a longer one.
constexpr std::size_t kPasswordReadLimit = protect::kMaxPasswordBytes + 3 + 2;

struct TCommand {
  std::string Name;
  std::vector<std::string> Operands;
  bool Force = false;
  bool AskPassword = false;                // --password
  std::optional<std::string> PasswordFile; // --password-file DATEI
};

// The command, its operands and options in any order; "--" ends the options. Nothing when the
// words do not make a command.
std::optional<TCommand> ParseCommand(const std::vector<std::string>& args) {
  if (args.empty())
    return std::nullopt;
  TCommand command;
  command.Name = args[0];
  const bool protectable = command.Name == "hide" || command.Name == "extract";
  const std::string fileOption = "--password-file";
  bool options = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (options && word == "--")
      options = false;
    else if (options && command.Name == "extract" && (word == "-f" || word == "--force"))
      command.Force = true;
    else if (options && protectable && word == "--password")
      command.AskPassword = true;
    else if (options && protectable && word == fileOption && i + 1 < args.size())
      command.PasswordFile = args[++i];
    else if (options && protectable && word.rfind(fileOption + "=", 0) == 0)
      command.PasswordFile = word.substr(fileOption.size() + 1);
    else if (options && word.size() > 1 && word[0] == '-')
      return std::nullopt; // an option this command does not know
    else
      command.Operands.push_back(word);
  }
  const std::size_t operands = command.Name == "hide"      ? 3
                               : command.Name == "extract" ? 2
                               : command.Name == "info"    ? 1
                                                           : 0;
  if (operands == 0 || command.Operands.size() != operands)
    return std::nullopt;
  return command;
}

// A picture as the command line works on it: a BMP file, whose rows the engine reads a block at
// a time, or a PNG file, whose rows are decoded as the engine asks for them. Neither is held
// whole. The format is told by the file's signature, not its name.
struct TPicture {
  std::optional<TBitmapFile> Bmp;
  std::optional<TPngReader> Png;

  const TPictureSource& Source() const {
    if (Png)
      return *Png;
    return *Bmp;
  }
  // What is said when the picture carries nothing: a bitmap is called one.
  std::string_view NothingHidden() const { return Png ? texts::kNoHiddenFileInPicture : texts::kNoHiddenFile; }
  const TBitmapLayout& Layout() const { return Source().Layout(); }
};

// A picture passes the check the window makes; then it is opened, not loaded.
void OpenPicture(const std::string& path, TPicture& picture) {
  const TPictureCheck check = CheckPictureFile(path);
  if (!check.Refusal.empty())
    throw TRefusal{check.Refusal};
  if (check.Png)
    picture.Png.emplace(path);
  else
    picture.Bmp.emplace(path);
}

// The carrier of a PNG picture, compressed as its rows come with every chunk of the picture. The
// file is created when the first row arrives, so that a refused hide creates nothing, as for a
// BMP picture.
class TPngCarrier : public TOutput {
public:
  TPngCarrier(TPngReader& picture, const std::string& name, TFileStream* standardOutput)
      : FPicture(picture), FName(name), FStandardOutput(standardOutput) {}
  void WriteBuffer(const void* buffer, std::size_t count) override { Writer().WriteBuffer(buffer, count); }
  void Commit() override { Writer().Commit(); }

private:
  TPngWriter& Writer() {
    if (!FWriter) {
      if (FStandardOutput == nullptr)
        FFile.emplace(FName, TFileMode::fmCreate);
      FWriter.emplace(FStandardOutput != nullptr ? *FStandardOutput : *FFile, FPicture);
    }
    return *FWriter;
  }
  TPngReader& FPicture;
  std::string FName;
  TFileStream* FStandardOutput;
  std::optional<TFileStream> FFile;
  std::optional<TPngWriter> FWriter;
};

// The carrier keeps its picture's format: an output named for the other format is refused.
void CheckOutputFormat(const TPicture& picture, const std::string& output) {
  const std::string ext = ExtractFileExt(output);
  const bool named = AnsiSameText(ext, ".bmp") || AnsiSameText(ext, ".png");
  const std::string own = picture.Png ? ".png" : ".bmp";
  if (output != "-" && named && !AnsiSameText(ext, own))
    throw TRefusal{FormatText(clitexts::kOutputFormat, {output, own})};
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

int Hide(const TCommand& command, int outHandle, std::ostream& err, bool showProgress) {
  const std::string& output = command.Operands[2];
  TPicture picture;
  OpenPicture(command.Operands[0], picture);
  CheckOutputFormat(picture, output);
  KManage manage;
  if (WantsPassword(command))
    manage.SetPassword(PasswordOf(command, true));
  TProgressLine progress(err, showProgress);
  FollowProgress(manage, progress, showProgress);
  std::optional<TFileStream> toStandardOutput;
  if (output == "-") {
    // A picture is no text: on a terminal it would only garble the screen.
    if (::isatty(outHandle) == 1)
      throw Refusal(clitexts::kNoTerminalOutput);
    toStandardOutput.emplace(outHandle, "-");
  }
  if (picture.Png) {
    TPngCarrier carrier(*picture.Png, output, toStandardOutput ? &*toStandardOutput : nullptr);
    manage.HideFile(command.Operands[1], *picture.Png, carrier);
    progress.Finish(true);
    // Chunks that would be false beside the changed pixels were left out: said, but no failure.
    if (const std::string notKept = NotKeptMessage(picture.Png->DroppedChunks()); !notKept.empty())
      err << PrintableText(notKept) << '\n';
  } else if (toStandardOutput) {
    manage.HideFile(command.Operands[1], *picture.Bmp, *toStandardOutput);
  } else {
    manage.HideFile(command.Operands[1], *picture.Bmp, output);
  }
  progress.Finish(true);
  return 0;
}

int Extract(const TCommand& command, std::ostream& out, std::ostream& err, bool showProgress) {
  const std::string& target = command.Operands[1];
  TPicture picture;
  OpenPicture(command.Operands[0], picture);
  KManage manage;
  if (WantsPassword(command)) {
    manage.SetPassword(PasswordOf(command, false));
  } else if (CarriesProtectedFile(picture.Source())) {
    // Asked where someone can answer; a script gets a clear refusal instead of a .qvx file.
    if (::isatty(STDIN_FILENO) != 1)
      throw Refusal(clitexts::kPasswordNeeded);
    manage.SetPassword(PasswordOf(command, false));
  }
  TProgressLine progress(err, showProgress);
  FollowProgress(manage, progress, showProgress);
  std::string written;
  // The header is read once, by the extraction itself; these checks come before any target exists.
  const THeaderCheck check = [&](const std::string&, const std::string& sizeText, const std::string& name) {
    if (!HeaderAnnouncesFile(sizeText, picture.Layout()))
      throw Refusal(picture.NothingHidden());
    CheckTargetName(target);
    if (picture.Source().IsSameFileAs(name))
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
    manage.ExtractFile(target, picture.Source(), check);
  } catch (const ETargetExists& exists) {
    throw TRefusal{FormatText(clitexts::kTargetExists, {exists.Path()})};
  }
  progress.Finish(true);
  out << PrintableText(written) << '\n';
  return 0;
}

int Info(const TCommand& command, std::ostream& out) {
  TPicture picture;
  OpenPicture(command.Operands[0], picture);
  KManage manage;
  const THeaderInfo header = manage.ReadHeader(picture.Source());
  const bool found = HeaderAnnouncesFile(header.SizeText, picture.Layout());
  if (found) {
    out << clitexts::kInfoType << PrintableText(header.Extension) << '\n';
    out << clitexts::kInfoSize << PrintableText(header.SizeText) << '\n';
    if (CarriesProtectedFile(picture.Source()))
      out << clitexts::kInfoProtected << '\n';
  }
  const std::int64_t capacity = CarrierCapacity(picture.Layout());
  out << FormatText(clitexts::kInfoCapacity, {std::to_string(capacity)}) << '\n';
  out << FormatText(clitexts::kInfoProtectedCapacity, {std::to_string(protect::ProtectedCapacity(capacity))}) << '\n';
  if (!found)
    throw Refusal(picture.NothingHidden());
  return 0;
}

int Run(const TCommand& command, std::ostream& out, int outHandle, std::ostream& err, bool showProgress) {
  if (command.Name == "hide")
    return Hide(command, outHandle, err, showProgress);
  if (command.Name == "extract")
    return Extract(command, out, err, showProgress);
  return Info(command, out);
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
  // --help and --version, as GNU programs have them: anywhere before "--", whatever else is given.
  bool help = !args.empty() && args[0] == "hilfe";
  bool version = false;
  for (const std::string& word : args) {
    if (word == "--")
      break;
    help = help || word == "-h" || word == "--help";
    version = version || word == "--version";
  }
  int status = 1;
  if (help) {
    out << clitexts::kUsage;
    status = 0;
  } else if (version) {
    out << FormatText(clitexts::kVersion, {QUARVEL_VERSION});
    status = 0;
  } else if (const std::optional<TCommand> command = ParseCommand(args); !command) {
    err << clitexts::kUsage;
    return 2;
  } else {
    // Texts from the picture (its extension, its size field) and names may hold control
    // characters: everything printed is shown escaped.
    try {
      status = Run(*command, out, outHandle, err, showProgress);
    } catch (const TRefusal& refusal) {
      err << PrintableText(refusal.Message) << '\n';
    } catch (const std::bad_alloc&) {
      err << EOutOfMemory().what() << '\n';
    } catch (const std::exception& error) {
      err << PrintableText(error.what()) << '\n';
    }
  }
  const std::string text = out.str();
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(outHandle, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0) {
      err << FormatText(clitexts::kOutputFailed, {SystemErrorText(put < 0 ? errno : ENOSPC)}) << '\n';
      return 1;
    }
    done += static_cast<std::size_t>(put);
  }
  return status;
}

} // namespace quarvel
