// An ALSA PCM that stands for a plugin whose server died and that
// deadlocked with it: while the file "stall" exists in its directory, the
// position query never returns and cannot be cancelled; when the device is
// closed it leaves the file "closed" there. Otherwise a device at 48000/s
// that records silence and discards what it plays, paced by a timer.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

// An ALSA ioplug device whose clock is a timerfd and whose position is computed from elapsed time.
// The open function at the end allocates one of these objects per PCM, and the callbacks get it
// back through private_data. Starting notes the time and position and arms the timer. The timer
// then wakes the poller, and the pointer callback turns elapsed time into a buffer offset. Closing
// releases the object.
typedef struct {
  snd_pcm_ioplug_t io;
  char dir[512];
  struct timespec started;
  snd_pcm_uframes_t startPosition;
} Stuck;

static void pathIn(const Stuck* stuck, const char* name, char* path, size_t size) {
  snprintf(path, size, "%s/%s", stuck->dir, name);
}

// Checks every 10 ms until the file is gone. nanosleep is a cancellation point, so with
// cancellation left enabled a pthread_cancel would end the thread here. The caller's previous
// setting is put back afterwards.
static void holdWhileStalled(const Stuck* stuck) {
  char stall[600];
  pathIn(stuck, "stall", stall, sizeof stall);
  int previous;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  while (access(stall, F_OK) == 0) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  pthread_setcancelstate(previous, NULL);
}

// The nanosecond difference may be negative and still adds up: from 1.9 s to 3.1 s gives 2 - 0.8 =
// 1.2 s, or 57600 frames at 48000/s.
static snd_pcm_uframes_t elapsedFrames(const Stuck* stuck) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double seconds =
      (double)(now.tv_sec - stuck->started.tv_sec) + 1e-9 * (double)(now.tv_nsec - stuck->started.tv_nsec);
  return (snd_pcm_uframes_t)(seconds * stuck->io.rate);
}

static int stuckStart(snd_pcm_ioplug_t* io) {
  Stuck* stuck = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &stuck->started);
  // Positions continue from where the device stood, since elapsed time counts from zero at each
  // start.
  stuck->startPosition = io->hw_ptr;
  // 480 frames at 48000/s give 10000000 ns. The value is split because tv_nsec must stay below one
  // second, and it serves as both first expiry and interval.
  const long periodNs = (long)(1e9 * (double)io->period_size / io->rate);
  const struct itimerspec timer = {{periodNs / 1000000000, periodNs % 1000000000},
                                   {periodNs / 1000000000, periodNs % 1000000000}};
  return timerfd_settime(io->poll_fd, 0, &timer, NULL) < 0 ? -errno : 0;
}

static int stuckStop(snd_pcm_ioplug_t* io) {
  // A zero expiry disarms the timer but keeps the descriptor open, so the device can be started
  // again.
  const struct itimerspec off = {{0, 0}, {0, 0}};
  timerfd_settime(io->poll_fd, 0, &off, NULL);
  return 0;
}

static snd_pcm_sframes_t stuckPointer(snd_pcm_ioplug_t* io) {
  Stuck* stuck = io->private_data;
  holdWhileStalled(stuck);
  if (io->state != SND_PCM_STATE_RUNNING) return (snd_pcm_sframes_t)(io->hw_ptr % io->buffer_size);
  // Never more than a buffer ahead of the application: no overruns here.
  snd_pcm_uframes_t position = stuck->startPosition + elapsedFrames(stuck);
  const snd_pcm_uframes_t limit = io->appl_ptr + (io->stream == SND_PCM_STREAM_CAPTURE ? io->buffer_size : 0);
  if (io->stream == SND_PCM_STREAM_CAPTURE && position > limit) position = limit;
  // Playback cannot pass what the application has written: with 4800 frames written and 0.2 s
  // elapsed, 9600 is cut to 4800.
  if (io->stream == SND_PCM_STREAM_PLAYBACK && position > io->appl_ptr) position = io->appl_ptr;
  return (snd_pcm_sframes_t)(position % io->buffer_size);
}

static snd_pcm_sframes_t stuckTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
  }
  return (snd_pcm_sframes_t)size;
}

// A timerfd only ever becomes readable, so for playback its POLLIN is reported as the POLLOUT that
// a writer waits for.
static int stuckPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                            unsigned short* revents) {
  (void)nfds;
  uint64_t expirations;
  // Reading clears the expiry count; otherwise the descriptor would stay readable and poll would
  // return at once.
  if (pfd[0].revents & POLLIN) (void)!read(io->poll_fd, &expirations, sizeof expirations);
  *revents = pfd[0].revents & POLLIN ? (io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT) : 0;
  return 0;
}

static int stuckClose(snd_pcm_ioplug_t* io) {
  Stuck* stuck = io->private_data;
  char closed[600];
  pathIn(stuck, "closed", closed, sizeof closed);
  FILE* mark = fopen(closed, "w");
  if (mark != NULL) fclose(mark);
  close(io->poll_fd);
  free(stuck);
  return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = stuckStart,
    .stop = stuckStop,
    .pointer = stuckPointer,
    .transfer = stuckTransfer,
    .close = stuckClose,
    .poll_revents = stuckPollRevents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(torvastuck) {
  (void)root;
  const char* dir = NULL;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(entry, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    // A dir that is not a string falls through to the error, as does any unknown key.
    if (strcmp(id, "dir") == 0 && snd_config_get_string(entry, &dir) == 0) continue;
    return -EINVAL;
  }
  // At most 511 characters pass, which leaves room for the terminator in the strcpy below.
  if (dir == NULL || *dir == '\0' || strlen(dir) >= sizeof(((Stuck*)0)->dir)) return -EINVAL;
  Stuck* stuck = calloc(1, sizeof *stuck);
  if (stuck == NULL) return -ENOMEM;
  strcpy(stuck->dir, dir);
  stuck->io.version = SND_PCM_IOPLUG_VERSION;
  stuck->io.name = "torva stuck device";
  stuck->io.callback = &callbacks;
  stuck->io.private_data = stuck;
  stuck->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  stuck->io.poll_events = POLLIN;
  if (stuck->io.poll_fd < 0) {
    free(stuck);
    return -errno;
  }
  int error = snd_pcm_ioplug_create(&stuck->io, name, stream, mode);
  if (error < 0) {
    // No PCM exists yet to run the close callback, so the descriptor and object are released by
    // hand.
    close(stuck->io.poll_fd);
    free(stuck);
    return error;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  if ((error = snd_pcm_ioplug_set_param_list(&stuck->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (error = snd_pcm_ioplug_set_param_list(&stuck->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(&stuck->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(&stuck->io, SND_PCM_IOPLUG_HW_RATE, 48000, 48000)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(&stuck->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 65536)) < 0 ||
      (error = snd_pcm_ioplug_set_param_minmax(&stuck->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    // Deleting closes the PCM, which runs stuckClose; freeing stuck here as well would be a double
    // free.
    snd_pcm_ioplug_delete(&stuck->io);
    return error;
  }
  *pcmp = stuck->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(torvastuck);
