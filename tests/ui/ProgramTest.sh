#!/usr/bin/env bash
# The torva executable itself: its two options and the error for any other,
# SIGINT and SIGTERM closing the window through the normal shutdown with
# exit status 0, and what `cmake --install` puts where.
# Usage: ProgramTest.sh TORVA BUILD_DIR [CLOSE_LIMIT_MS]
set -uo pipefail
torva=$1
build=$2
closeLimit=${3:-800}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Own settings and data directories, no sound server (nothing is autospawned), and no
# display server needed.
export XDG_CONFIG_HOME=$work/config
export XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export PULSE_SERVER=unix:$work/no-such-server
export QT_QPA_PLATFORM=offscreen

out=$("$torva" --version); rc=$?
[ $rc -eq 0 ] && [ "$out" = "torva 1.3" ] || fail "--version: rc $rc, '$out'"
out=$("$torva" --help); rc=$?
[ $rc -eq 0 ] && [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] && [[ $out == Usage:* ]] || fail "--help: rc $rc, '$out'"
for bad in --verbose -x "--version extra" file.txt; do
  # shellcheck disable=SC2086
  err=$("$torva" $bad 2>&1 >/dev/null); rc=$?
  [ $rc -eq 2 ] && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "option '$bad': rc $rc, '$err'"
done

# The window comes up (with no devices the Sound Card Selection dialog
# opens over it at start); a signal closes both and ends the process.
for signal in TERM INT; do
  "$torva" >"$work/out.$signal" 2>&1 &
  pid=$!
  sleep 3
  kill -0 $pid 2>/dev/null || fail "SIG$signal: torva ended by itself: $(cat "$work/out.$signal")"
  kill -s $signal $pid
  for _ in $(seq 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then
    fail "SIG$signal: torva still running 5 s after the signal"
    kill -s KILL $pid
  fi
  wait $pid; rc=$?
  [ $rc -eq 0 ] || fail "SIG$signal: exit status $rc"
done
# Closing while the devices are in use: on a private PulseAudio server with
# the devices chosen, a SIGTERM ends the process (and so releases its
# streams) within CLOSE_LIMIT_MS (0.8 s; more for a sanitized build).
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null; then
  pulse=$work/pulse
  mkdir -m 0700 "$pulse"
  XDG_RUNTIME_DIR=$pulse HOME=$pulse pulseaudio --daemonize=no --exit-idle-time=-1 -n --enable-memfd=no \
    "--load=module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" \
    "--load=module-null-sink sink_name=radio rate=48000 channels=1" \
    "--load=module-null-sink sink_name=headset rate=48000 channels=1" >"$work/pulse.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -S "$pulse/native" ] && break; sleep 0.05; done
  chosen=$work/chosen
  mkdir -p "$chosen/torva"
  printf '0 SCouttx\n0 SCintx\n1 SCoutrx\n0 SCintx\n' >"$chosen/torva/sc.txt"
  PULSE_SERVER=unix:$pulse/native XDG_CONFIG_HOME=$chosen "$torva" >"$work/out.pulse" 2>&1 &
  pid=$!
  streams=0
  for _ in $(seq 100); do
    streams=$(PULSE_SERVER=unix:$pulse/native pactl list short sink-inputs 2>/dev/null | wc -l)
    [ "$streams" -gt 0 ] && break
    sleep 0.05
  done
  [ "$streams" -gt 0 ] || fail "no stream on the private server: $(cat "$work/out.pulse")"
  start=$(date +%s%N)
  kill -s TERM $pid
  while kill -0 $pid 2>/dev/null && [ $(( $(date +%s%N) - start )) -lt 5000000000 ]; do sleep 0.02; done
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  kill -0 $pid 2>/dev/null && kill -s KILL $pid
  wait $pid
  echo "closed ${took} ms after SIGTERM"
  [ $took -le "$closeLimit" ] || fail "the process held its devices ${took} ms after SIGTERM (limit $closeLimit ms)"
  kill $server
  wait $server
fi

# Nothing is saved at shutdown.
[ ! -e "$XDG_CONFIG_HOME/torva" ] || fail "the settings directory was created: $(ls "$XDG_CONFIG_HOME/torva")"
# Nothing heard, nothing recorded: no heard log, no recordings folder.
[ ! -e "$XDG_DATA_HOME/torva" ] || fail "the data directory was created: $(ls -R "$XDG_DATA_HOME/torva")"

# Installation into a prefix of its own.
prefix=$work/prefix
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  for f in bin/torva lib/libvorn.so lib/libcodec.so share/torva/alert.wav \
           share/applications/torva.desktop share/icons/hicolor/scalable/apps/torva.svg; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
  done
  out=$(cd / && "$prefix/bin/torva" --version) || fail "installed torva does not run"
  # Its libraries come from the installation, not the build tree.
  libs=$(ldd "$prefix/bin/torva")
  grep -q "libvorn.so => $prefix/bin/../lib/libvorn.so" <<<"$libs" || fail "libvorn not from the prefix: $(grep vorn <<<"$libs")"
  grep -q '^Exec=torva$' "$prefix/share/applications/torva.desktop" || fail ".desktop Exec"
else
  fail "cmake --install: $(tail -3 "$work/install.log")"
fi

[ $failures -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
