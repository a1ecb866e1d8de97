// tovrane-group-sentinel PGID [MARK]: ends the process group PGID (the local web server and
// everything it started) when the desktop program that started the sentinel ends, however it
// ends. MARK is the environment entry that marks the server's tree (node/process_tree): with it,
// what forked twice and left the server's session ends too, wherever it was re-parented.
//
// It joins the group, so the group's id cannot be given to another group while it waits, and
// reads its standard input: a pipe whose only writer is the desktop program. The kernel closes
// that pipe when the program ends (SIGKILL included), and the sentinel then kills its whole
// group, itself with it, and what the group's processes started outside it (a worker in a
// session of its own): the program's end stops the server (its parent-death signal is SIGSTOP
// when a sentinel guards it), so the server is still there as the parent of such workers; the
// sentinel stops each process of that tree as it finds it (node/process_tree), then kills them
// all. The program's own stops end the tree and the group with SIGKILL, which ends the sentinel
// as well. Signals a graceful stop or a terminal sends to the group leave it waiting.
//
// It forks twice. The first process exits as soon as the sentinel is in place (status 0), so
// the program learns that from its exit and never has to reap anything else. The keeper, in a
// group of its own in the program's session, stays the sentinel's parent until the sentinel
// ends: with it the server's group never becomes an orphaned group, which the kernel would
// send SIGHUP and SIGCONT once the program is gone and the stopped server with it, ending the
// server before the sentinel found what it started. Exit status 3: the group no longer exists;
// 2: bad arguments; 1: a fork failed. libc only.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "node/process_tree.hpp"

namespace {

// Sent to the group by a graceful stop (SIGTERM), a terminal or a logout; the sentinel must
// outlast them until the group's final SIGKILL.
constexpr int IGNORED[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,
                           SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU};

bool parse_group(const char* text, pid_t* group) {
  if (text == nullptr || *text < '1' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0x7fffffff) return false;
  *group = static_cast<pid_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t group = 0;
  if (argc < 2 || argc > 3 || !parse_group(argv[1], &group)) {
    fprintf(stderr, "usage: tovrane-group-sentinel PGID [MARK]\n");
    return 2;
  }
  const char* mark = argc == 3 ? argv[2] : nullptr;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : IGNORED) sigaction(sig, &ignore, nullptr);

  // The sentinel's outcome, one byte, from the sentinel (or the keeper) to the first process.
  int outcome[2];
  if (pipe2(outcome, O_CLOEXEC) != 0) return 1;
  const pid_t keeper = fork();
  if (keeper < 0) {
    fprintf(stderr, "tovrane-group-sentinel: fork: %s\n", strerror(errno));
    return 1;
  }
  if (keeper > 0) {
    close(outcome[1]);
    char status = 1;  // nothing said: a fork failed
    while (read(outcome[0], &status, 1) < 0 && errno == EINTR) {
    }
    return status;
  }
  close(outcome[0]);
  (void)setpgid(0, 0);
  const pid_t sentinel = fork();
  if (sentinel < 0) {
    fprintf(stderr, "tovrane-group-sentinel: fork: %s\n", strerror(errno));
    return 1;
  }
  if (sentinel > 0) {
    close(outcome[1]);
    close(STDIN_FILENO);
    while (waitpid(sentinel, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  char status = 0;
  if (setpgid(0, group) != 0) {
    fprintf(stderr, "tovrane-group-sentinel: cannot join process group %d: %s\n", group, strerror(errno));
    status = 3;
  }
  (void)!write(outcome[1], &status, 1);
  close(outcome[1]);
  if (status != 0) return status;

  char buffer[64];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;  // end of file (or a broken input): the program is gone
  }
  node::ProcessTree tree(group, mark);
  tree.collect(true);
  tree.signal(SIGKILL);
  kill(0, SIGKILL);
  return 0;
}
