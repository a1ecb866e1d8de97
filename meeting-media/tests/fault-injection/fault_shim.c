/* Test-only fault injector, loaded with LD_PRELOAD. Counts the calls of rename, link, fsync
 * and write (in all their variants) as one sequence; at call number MM_FAULT_AT it either
 * kills the process on the spot (MM_FAULT_ACTION unset or "kill", as a crash or power cut
 * would) or makes that call fail (MM_FAULT_ACTION "fail": ENOSPC for a write, EIO otherwise). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long fault_at = -1;
static long calls = 0;
static int fail_instead = 0;

__attribute__((constructor)) static void fault_init(void) {
  const char* at = getenv("MM_FAULT_AT");
  const char* action = getenv("MM_FAULT_ACTION");
  if (at) fault_at = strtol(at, NULL, 10);
  fail_instead = action && strcmp(action, "fail") == 0;
}

/* 1 when this call is to fail; does not return when it is to crash. */
static int fault_here(void) {
  if (fault_at <= 0) return 0;
  long n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  if (n != fault_at) return 0;
  if (fail_instead) return 1;
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t count) {
  if (fault_here()) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(write)(fd, buf, count);
}

int fsync(int fd) {
  if (fault_here()) {
    errno = EIO;
    return -1;
  }
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  if (fault_here()) {
    errno = EIO;
    return -1;
  }
  return NEXT(fdatasync)(fd);
}

int rename(const char* from, const char* to) {
  if (fault_here()) {
    errno = EIO;
    return -1;
  }
  return NEXT(rename)(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (fault_here()) {
    errno = EIO;
    return -1;
  }
  return NEXT(renameat)(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  if (fault_here()) {
    errno = EIO;
    return -1;
  }
  return NEXT(renameat2)(fromfd, from, tofd, to, flags);
}

int link(const char* from, const char* to) {
  if (fault_here()) {
    errno = EIO;
    return -1;
  }
  return NEXT(link)(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  if (fault_here()) {
    errno = EIO;
    return -1;
  }
  return NEXT(linkat)(fromfd, from, tofd, to, flags);
}
