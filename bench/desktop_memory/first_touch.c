// Loaded with LD_PRELOAD into tamsu-desktop, records which code the run
// executes: the program's text is made inaccessible, and each fault logs the
// address it came from, the return addresses on the faulting thread's stack
// (its callers, which ran too), and opens that page again. Every millisecond
// the whole text is closed again, so the log holds the functions entered on a
// page in each interval, not only the page's first. code_order.py turns the
// log into the link's order of functions.
//
// FIRST_TOUCH_LOG=<path>: the log is <path>.<pid>, 8 bytes an address (from
// the start of the program's file mapping), the top bit set on those read
// from the stack.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

static uintptr_t text_start, text_end, base;
static int log_fd = -1;
static struct sigaction program_handler;

static void on_fault(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = (uintptr_t)info->si_addr;
  if (at >= text_start && at < text_end) {
    mprotect((void*)(at & ~(uintptr_t)4095), 4096, PROT_READ | PROT_EXEC);
    uint64_t record[257];
    size_t count = 0;
    record[count++] = at - base;
    // The words above the stack pointer that point into the code: return
    // addresses, read through the kernel so a stack's end cannot fault here.
    uintptr_t words[256];
    const uintptr_t sp = (uintptr_t)((ucontext_t*)context)->uc_mcontext.gregs[REG_RSP];
    // (in parts: a read ends at the first part that is not mapped)
    const struct iovec local = {words, sizeof words};
    struct iovec remote[8];
    for (int i = 0; i < 8; ++i) remote[i] = (struct iovec){(void*)(sp + i * sizeof words / 8), sizeof words / 8};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, remote, 8, 0);
    for (ssize_t i = 0; i < got / (ssize_t)sizeof(uintptr_t); ++i) {
      if (words[i] > text_start && words[i] < text_end) record[count++] = (words[i] - 1 - base) | (1ull << 63);
    }
    if (write(log_fd, record, count * sizeof record[0]) < 0) {
    }
    return;
  }
  // Not ours: the program's own handler, else the default action.
  if ((program_handler.sa_flags & SA_SIGINFO) && program_handler.sa_sigaction) {
    program_handler.sa_sigaction(sig, info, context);
    return;
  }
  if (!(program_handler.sa_flags & SA_SIGINFO) && program_handler.sa_handler != SIG_DFL &&
      program_handler.sa_handler != SIG_IGN) {
    program_handler.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// The program's and its libraries' SIGSEGV handlers are kept behind ours.
int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  static int (*real)(int, const struct sigaction*, struct sigaction*);
  if (!real) real = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
  if (sig == SIGSEGV && log_fd >= 0) {
    if (old) *old = program_handler;
    if (act) program_handler = *act;
    return 0;
  }
  return real(sig, act, old);
}

// A fault while SIGSEGV is blocked kills the process, and thread pools block
// every signal in their threads: SIGSEGV stays open.
static int open_mask(int (*real)(int, const sigset_t*, sigset_t*), int how, const sigset_t* set, sigset_t* old) {
  if (!set || how == SIG_UNBLOCK || log_fd < 0) return real(how, set, old);
  sigset_t open = *set;
  sigdelset(&open, SIGSEGV);
  return real(how, &open, old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  static int (*real)(int, const sigset_t*, sigset_t*);
  if (!real) real = (int (*)(int, const sigset_t*, sigset_t*))dlsym(RTLD_NEXT, "pthread_sigmask");
  return open_mask(real, how, set, old);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  static int (*real)(int, const sigset_t*, sigset_t*);
  if (!real) real = (int (*)(int, const sigset_t*, sigset_t*))dlsym(RTLD_NEXT, "sigprocmask");
  return open_mask(real, how, set, old);
}

static void* close_again(void* unused) {
  (void)unused;
  const char* every = getenv("FIRST_TOUCH_INTERVAL_MS");
  const long ms = every ? atol(every) : 1;
  if (ms <= 0) return NULL;
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  for (;;) {
    nanosleep(&pause, NULL);
    mprotect((void*)text_start, text_end - text_start, PROT_NONE);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* out = getenv("FIRST_TOUCH_LOG");
  if (!out) return;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  const char* name = strrchr(exe, '/');
  name = name ? name + 1 : exe;
  if (strncmp(name, "tamsu-desktop", 13) != 0) return;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[8192];
  while (fgets(line, sizeof line, maps)) {
    unsigned long start, end, offset;
    char perms[8], file[4096] = "";
    if (sscanf(line, "%lx-%lx %7s %lx %*s %*s %4095s", &start, &end, perms, &offset, file) < 4) continue;
    if (strcmp(file, exe) != 0) continue;
    if (offset == 0) base = start;
    if (perms[2] == 'x') text_start = start, text_end = end;
  }
  fclose(maps);
  if (!text_start || !base) return;
  char path[4200];
  snprintf(path, sizeof path, "%s.%d", out, getpid());
  log_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return;
  static int (*real)(int, const struct sigaction*, struct sigaction*);
  real = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
  struct sigaction ours;
  memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = on_fault;
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  real(SIGSEGV, &ours, NULL);
  pthread_t thread;
  pthread_create(&thread, NULL, close_again, NULL);
  mprotect((void*)text_start, text_end - text_start, PROT_NONE);
}
