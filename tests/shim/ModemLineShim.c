/* Preloaded into a program under test: the modem-control ioctls that a
 * pseudo-terminal refuses (TIOCMBIS, TIOCMBIC, TIOCMSET, TIOCMGET) succeed
 * and are appended, one line each ("TIOCMBIC 6"), to the file named by
 * TORVA_MODEM_LINE_LOG. Every other call goes to the real ioctl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

typedef int (*ioctl_function)(int, unsigned long, ...);

static void record(const char* name, int bits) {
  const char* path = getenv("TORVA_MODEM_LINE_LOG");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  const int length = snprintf(line, sizeof line, "%s %d\n", name, bits);
  if (length > 0) {
    ssize_t written = write(fd, line, (size_t)length);
    (void)written;
  }
  close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  const char* name = request == TIOCMBIS   ? "TIOCMBIS"
                     : request == TIOCMBIC ? "TIOCMBIC"
                     : request == TIOCMSET ? "TIOCMSET"
                     : request == TIOCMGET ? "TIOCMGET"
                                           : NULL;
  if (name != NULL && isatty(fd)) {
    int* bits = (int*)argument;
    if (request == TIOCMGET) *bits = 0;
    record(name, request == TIOCMGET ? 0 : *bits);
    return 0;
  }
  static ioctl_function real = NULL;
  if (real == NULL) real = (ioctl_function)dlsym(RTLD_NEXT, "ioctl");
  return real(fd, request, argument);
}
