#!/usr/bin/env bash
# The torva executable itself: its two options and the error for any other,
# SIGINT and SIGTERM closing the window through the normal shutdown with
# exit status 0, and what `cmake --install` puts where.
# Usage: ProgramTest.sh TORVA BUILD_DIR
set -uo pipefail
torva=$1
build=$2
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
