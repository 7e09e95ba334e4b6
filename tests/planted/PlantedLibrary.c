/* A library an attacker would leave in a directory the user runs a program
   from, under the name of one the program needs: loaded, it leaves a
   marker file (named by TORVA_PLANTED_MARKER) before anything else runs. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMarker(void) {
  const char* path = getenv("TORVA_PLANTED_MARKER");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) close(fd);
}
