/*
 * Forks a child that runs the body under an optional address space limit and a timer, and sends
 * its answer back through a pipe. The parent reads the pipe to its end, then collects the exit
 * status and turns both into one text, empty on success.
 */
#include "Isolation.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvel::test {

namespace {

// Virtual memory the process has mapped now, in bytes.
std::uint64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A single write may take only part of the text, so it loops; on an error it gives up and the
// parent sees a shortened or empty answer.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put <= 0)
      return;
    done += static_cast<std::size_t>(put);
  }
}

} // namespace

std::string RunIsolated(const std::function<std::string()>& body, const TIsolation& isolation) {
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  // Output still buffered at the fork would be copied into the child and could appear twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    if (isolation.ExtraAddressSpace != 0 && AddressLimitApplies()) {
      // RLIMIT_AS counts the whole address space, so present use is added: 200 MiB mapped plus 64
      // MiB extra gives 264 MiB.
      const rlim_t limit = AddressSpaceInUse() + isolation.ExtraAddressSpace;
      const rlimit r{limit, limit};
      if (setrlimit(RLIMIT_AS, &r) != 0)
        _exit(4);
    }
    // SIGALRM's default action ends the child, which the parent reports as a hang.
    alarm(isolation.Seconds);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& error) {
      answer = std::string("an exception escaped: ") + error.what();
    } catch (...) {
      answer = "an exception escaped";
    }
    // The first byte says that the body came to its end, so an empty answer means success.
    WriteAll(fds[1], "." + answer);
    close(fds[1]);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  // While the parent holds a write end open, its read loop would never see the end of the pipe.
  close(fds[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  // Waiting before reading could deadlock: a child with an answer larger than the pipe's buffer
  // blocks in write.
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGALRM)
      return "hung: still running after " + std::to_string(isolation.Seconds) + " s";
    return std::string("killed by signal ") + strsignal(sig) + (answer.empty() ? "" : ", after: " + answer.substr(1));
  }
  // A failed setrlimit arrives here as status 4 with an empty answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty())
    return "the child ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           " before it answered";
  return answer.substr(1);
}

} // namespace quarvel::test
