#!/usr/bin/env bash
# The desktop program keyed over CAT never leaves the radio keyed: closed by
# SIGHUP, killed (the keying guard unkeys), its X server gone, its CAT link
# restarted mid-over (the over ends, TX is released, and the radio is
# unkeyed once the link is back), or on air past its transmit time-out. The radio is a dummy rig behind a second
# rigctld, so it keeps its PTT when the link in front of it goes, as a real
# rig does. Each case prints how long the radio took to be unkeyed.
# Usage: KeyingExitTest.sh TORVA_UNDER_TEST
set -uo pipefail
program=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for tool in rigctld rigctl pulseaudio pactl Xvfb; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 0; }
done

# Waits up to $1 seconds for the command after it to succeed.
within() {
  local limit=$1
  shift
  local end=$(($(date +%s%N) + limit * 1000000000))
  until "$@"; do
    [ "$(date +%s%N)" -lt $end ] || return 1
    sleep 0.02
  done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
pulse=$work/pulse
mkdir -m 0700 "$pulse"
XDG_RUNTIME_DIR=$pulse HOME=$pulse pulseaudio --daemonize=no --exit-idle-time=-1 -n --enable-memfd=no \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" \
  "--load=module-null-sink sink_name=radio rate=48000 channels=1" \
  "--load=module-null-sink sink_name=headset rate=48000 channels=1" >"$work/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$pulse/native
within 10 pactl info >/dev/null 2>&1 || { fail "no sound server"; exit 1; }

# rigctld on a free port (tried until one is free); prints PID and port.
radioPort=0
linkPort=0
linkPid=0
ptt() { rigctl -m 2 -r 127.0.0.1:$radioPort t 2>/dev/null; }
pttIs() { [ "$(ptt)" = "$1" ]; }
startRigctld() {  # VARIABLE_FOR_PORT PORT_OR_0 ARGS...
  local var=$1 port=$2
  shift 2
  for _ in 1 2 3 4 5; do
    [ "$port" -ne 0 ] && [ "${fixed:-}" = 1 ] || port=$((20000 + RANDOM % 40000))
    rigctld "$@" -T 127.0.0.1 -t $port >/dev/null 2>&1 &
    local pid=$!
    if within 5 sh -c "rigctl -m 2 -r 127.0.0.1:$port t 2>/dev/null | grep -q '^[01]$'"; then
      pids+=($pid)
      eval "$var=$port"
      started=$pid
      return 0
    fi
    kill $pid 2>/dev/null
  done
  return 1
}
startRigctld radioPort 0 -m 1 -P RIG || { fail "no radio rigctld"; exit 1; }
startLink() { fixed=${1:-0} startRigctld linkPort $linkPort -m 2 -r 127.0.0.1:$radioPort && linkPid=$started; }
startLink || { fail "no link rigctld"; exit 1; }

config=$work/config
mkdir -p "$config/torva"
printf '0 SCouttx\n0 SCintx\n1 SCoutrx\n0 SCintx\n' >"$config/torva/sc.txt"
export XDG_CONFIG_HOME=$config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=xcb

# Starts Xvfb and the program, presses TX and waits for the radio to be keyed.
display=""
xvfbPid=0
terminal=0
startKeyed() {
  rm -f "$work/display" "$work/commands"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 3>"$work/display" >/dev/null 2>&1 &
  xvfbPid=$!
  pids+=($xvfbPid)
  within 10 test -s "$work/display" || return 1
  display=:$(cat "$work/display")
  mkfifo "$work/commands"
  DISPLAY=$display "$program" <"$work/commands" >"$work/out" 2>"$work/err" &
  terminal=$!
  pids+=($terminal)
  exec 7>"$work/commands"
  within 20 grep -q '^ready$' "$work/out" || { echo "no start: $(cat "$work/err")"; return 1; }
  echo tx >&7
  within 10 pttIs 1 || { echo "not keyed: $(cat "$work/err")"; return 1; }
}
endTerminal() {  # waits for the program to end; its exit status
  within 10 sh -c "! kill -0 $terminal 2>/dev/null" || kill -KILL $terminal
  wait $terminal 2>/dev/null
}

for event in SIGHUP SIGKILL x-server-lost link-restarted time-out; do
  timeout=5
  [ $event = time-out ] && timeout=1
  printf 'ptt cat\nmodel 2\nport 127.0.0.1:%s\nspeed 0\ntimeout %s\n' $linkPort $timeout >"$config/torva/rig.txt"
  startKeyed || { fail "$event: $(tail -3 "$work/err")"; continue; }
  start=$(now_ms)
  case $event in
    SIGHUP) kill -HUP $terminal ;;
    SIGKILL) kill -KILL $terminal ;;
    x-server-lost) kill -KILL $xvfbPid ;;
    link-restarted)
      kill $linkPid
      wait $linkPid 2>/dev/null
      within 10 grep -q 'CAT link lost while transmitting: the rig may still be keyed' "$work/err" ||
        fail "$event: the loss was not reported: $(cat "$work/err")"
      within 5 grep -q '^tx off$' "$work/out" || fail "$event: TX not released"
      pttIs 1 || fail "$event: the radio should keep its PTT while the link is down"
      startLink 1 || fail "$event: the link did not come back"
      start=$(now_ms)  # from the link's return
      ;;
    time-out)
      # One minute, the shortest the setting takes.
      within 75 grep -q '^tx off$' "$work/out" || fail "$event: TX not released"
      grep -q 'Transmit time-out: unkeyed after 60 s' "$work/err" || fail "$event: no line: $(cat "$work/err")"
      ;;
  esac
  if within 8 pttIs 0; then
    echo "$event: radio unkeyed $(($(now_ms) - start)) ms after the event"
  else
    fail "$event: the radio is still keyed: $(cat "$work/err")"
  fi
  case $event in link-restarted | time-out) kill -TERM $terminal ;; esac
  endTerminal
  status=$?
  case $event in
    SIGHUP | link-restarted | time-out) [ $status -eq 0 ] || fail "$event: exit status $status: $(cat "$work/err")" ;;
  esac
  # Only a kill is left to the guard; every other way out unkeys by itself.
  if [ $event != SIGKILL ]; then
    sleep 0.5
    ! grep -q torva-keyguard "$work/err" || fail "$event: left to the guard: $(cat "$work/err")"
  fi
  exec 7>&-
  kill $xvfbPid 2>/dev/null
  wait $xvfbPid 2>/dev/null
done

[ $failures -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
