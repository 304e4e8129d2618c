#include "Cli.h"

#include "CliTexts.h"

#include "Bitmap.h"
#include "Errors.h"
#include "FileStream.h"
#include "Text.h"
#include "Texts.h"
#include "UKManage.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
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

struct TCommand {
  std::string Name;
  std::vector<std::string> Operands;
  bool Force = false;
};

// The command, its operands and options in any order; "--" ends the options. Nothing when the
// words do not make a command.
std::optional<TCommand> ParseCommand(const std::vector<std::string>& args) {
  if (args.empty())
    return std::nullopt;
  TCommand command{args[0], {}, false};
  bool options = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (options && word == "--")
      options = false;
    else if (options && command.Name == "extract" && (word == "-f" || word == "--force"))
      command.Force = true;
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

// The picture passes the check the window makes; it is not loaded: the engine reads its rows a
// block at a time.
TBitmapFile OpenPicture(const std::string& path) {
  const TPictureCheck check = CheckPictureFile(path);
  if (!check.Refusal.empty())
    throw TRefusal{check.Refusal};
  return TBitmapFile(path);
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
    FErr << '\r' << percent << " %" << std::flush;
  }
  std::ostream& FErr;
  bool FEnabled;
  bool FFinished = false;
  int FShown = -1;
  std::chrono::steady_clock::time_point FDrawn{};
};

void FollowProgress(KManage& manage, TProgressLine& line, bool showProgress) {
  manage.SetShowProgress(showProgress);
  manage.FOnProgressCount = [&line](std::int64_t done, std::int64_t total) { line.Update(done, total); };
}

int Hide(const TCommand& command, int outHandle, std::ostream& err, bool showProgress) {
  const std::string& output = command.Operands[2];
  const TBitmapFile picture = OpenPicture(command.Operands[0]);
  KManage manage;
  TProgressLine progress(err, showProgress);
  FollowProgress(manage, progress, showProgress);
  if (output == "-") {
    // A picture is no text: on a terminal it would only garble the screen.
    if (::isatty(outHandle) == 1)
      throw Refusal(clitexts::kNoTerminalOutput);
    TFileStream out(outHandle, "-");
    manage.HideFile(command.Operands[1], picture, out);
  } else {
    manage.HideFile(command.Operands[1], picture, output);
  }
  progress.Finish(true);
  return 0;
}

int Extract(const TCommand& command, std::ostream& out, std::ostream& err, bool showProgress) {
  const std::string& target = command.Operands[1];
  const TBitmapFile picture = OpenPicture(command.Operands[0]);
  KManage manage;
  TProgressLine progress(err, showProgress);
  FollowProgress(manage, progress, showProgress);
  std::string written;
  // The header is read once, by the extraction itself; these checks come before any target exists.
  manage.ExtractFile(target, picture, [&](const std::string&, const std::string& sizeText, const std::string& name) {
    if (!HeaderAnnouncesFile(sizeText, picture.Layout()))
      throw Refusal(texts::kNoHiddenFile);
    CheckTargetName(target);
    if (picture.IsSameFileAs(name))
      throw TRefusal{FormatText(clitexts::kTargetIsPicture, {name})};
    struct stat st {};
    if (!command.Force && ::lstat(name.c_str(), &st) == 0)
      throw TRefusal{FormatText(clitexts::kTargetExists, {name})};
    written = name;
  });
  progress.Finish(true);
  out << PrintableText(written) << '\n';
  return 0;
}

int Info(const TCommand& command, std::ostream& out) {
  const TBitmapFile picture = OpenPicture(command.Operands[0]);
  KManage manage;
  const THeaderInfo header = manage.ReadHeader(picture);
  const bool found = HeaderAnnouncesFile(header.SizeText, picture.Layout());
  if (found) {
    out << clitexts::kInfoType << PrintableText(header.Extension) << '\n';
    out << clitexts::kInfoSize << PrintableText(header.SizeText) << '\n';
  }
  out << FormatText(clitexts::kInfoCapacity, {std::to_string(CarrierCapacity(picture.Layout()))}) << '\n';
  if (!found)
    throw Refusal(texts::kNoHiddenFile);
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
  const std::string first = args.empty() ? std::string() : args[0];
  int status = 1;
  if (first == "-h" || first == "--help" || first == "hilfe") {
    out << clitexts::kUsage;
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
