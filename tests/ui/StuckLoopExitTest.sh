#!/usr/bin/env bash
# The desktop program ends, and unkeys its CAT rig itself, even when its
# processing thread is stuck for ever inside a call of the SDR loop library.
# The program is copied next to a lib directory holding the test loop
# library (as libloop.so) beside the program's own libraries; its microphone
# is the loop's input. While it transmits, keyed over CAT (a dummy rig
# behind a second rigctld, which keeps its PTT as a real rig does), the
# library's ReadRX stops returning; a SIGHUP then closes the window.
# Usage: StuckLoopExitTest.sh TORVA_UNDER_TEST TEST_LOOP_LIBRARY TORVA_KEYGUARD
set -uo pipefail
program=$1
testLoop=$2
keyguard=$3
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for tool in rigctld rigctl pulseaudio pactl Xvfb; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 0; }
done

within() {  # waits up to $1 seconds for the command after it to succeed
  local limit=$1
  shift
  local end=$(($(date +%s%N) + limit * 1000000000))
  until "$@"; do
    [ "$(date +%s%N)" -lt $end ] || return 1
    sleep 0.02
  done
}

# The program with the test loop library in its own library directory.
mkdir -p "$work/install/bin" "$work/install/lib"
cp "$program" "$work/install/bin/torva"
cp "$keyguard" "$work/install/bin/torva-keyguard"
for lib in "$(dirname "$program")"/../lib/*.so; do ln -s "$(realpath "$lib")" "$work/install/lib/"; done
cp "$testLoop" "$work/install/lib/libloop.so"

export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
pulse=$work/pulse
mkdir -m 0700 "$pulse"
XDG_RUNTIME_DIR=$pulse HOME=$pulse pulseaudio --daemonize=no --exit-idle-time=-1 -n --enable-memfd=no \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" \
  "--load=module-null-sink sink_name=radio sink_properties=device.description=radio-link rate=48000 channels=1" \
  "--load=module-null-sink sink_name=headset sink_properties=device.description=headset-phones rate=48000 channels=1" \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$pulse/native
within 10 pactl info >/dev/null 2>&1 || { fail "no sound server"; exit 1; }

# The radio, and the CAT link in front of it, each on a free port.
radioPort=0
linkPort=0
startRigctld() {  # VARIABLE_FOR_PORT ARGS...
  local var=$1
  shift
  for _ in 1 2 3 4 5; do
    local port=$((20000 + RANDOM % 40000))
    rigctld "$@" -T 127.0.0.1 -t $port >/dev/null 2>&1 &
    local pid=$!
    if within 5 sh -c "rigctl -m 2 -r 127.0.0.1:$port t 2>/dev/null | grep -q '^[01]$'"; then
      pids+=($pid)
      eval "$var=$port"
      return 0
    fi
    kill $pid 2>/dev/null
  done
  return 1
}
startRigctld radioPort -m 1 -P RIG || { fail "no radio rigctld"; exit 1; }
startRigctld linkPort -m 2 -r 127.0.0.1:$radioPort || { fail "no link rigctld"; exit 1; }
ptt() { rigctl -m 2 -r 127.0.0.1:$radioPort t 2>/dev/null; }
pttIs() { [ "$(ptt)" = "$1" ]; }

config=$work/config
mkdir -p "$config/torva"
# Transmitter on the radio sink, microphone from the loop library, voice to
# the headset, the receiver on the radio's monitor; by name.
printf '0 SCouttx\n0 SCintx\n1 SCoutrx\n0 SCintx\n' >"$config/torva/sc.txt"
printf 'radio-link\nSDR Loop In Device\nheadset-phones\nMonitor of radio-link\n' >"$config/torva/devices.txt"
printf 'ptt cat\nmodel 2\nport 127.0.0.1:%s\nspeed 0\ntimeout 5\n' $linkPort >"$config/torva/rig.txt"
export XDG_CONFIG_HOME=$config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=xcb
export TESTLOOP_HANG_FILE=$work/hang

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
within 10 test -s "$work/display" || { fail "no X server"; exit 1; }
mkfifo "$work/commands"
DISPLAY=:$(cat "$work/display") "$work/install/bin/torva" <"$work/commands" >"$work/out" 2>"$work/err" &
terminal=$!
pids+=($terminal)
exec 7>"$work/commands"
within 20 grep -q '^ready$' "$work/out" || { fail "no start: $(cat "$work/err")"; exit 1; }
echo tx >&7
within 10 pttIs 1 || { fail "not keyed: $(cat "$work/err")"; exit 1; }

# From now on the library's next ReadRX never returns.
touch "$work/hang"
sleep 0.5  # a few transmit blocks: the thread is inside ReadRX by now
kill -HUP $terminal
# The handshake gives up after about a second; generous for a loaded machine.
if within 30 sh -c "! kill -0 $terminal 2>/dev/null"; then
  wait $terminal
  status=$?
  [ $status -eq 0 ] || fail "exit status $status: $(cat "$work/err")"
else
  fail "the program did not end with its processing thread stuck in the loop library"
  kill -KILL $terminal
fi
within 5 pttIs 0 || fail "the radio is still keyed: $(cat "$work/err")"
# Unkeyed by the program itself, not left to the guard.
sleep 0.5
! grep -q torva-keyguard "$work/err" || fail "left to the guard: $(cat "$work/err")"
exec 7>&-

[ $failures -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
