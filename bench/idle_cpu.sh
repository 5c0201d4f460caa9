#!/usr/bin/env bash
# Whole-app idle cost: CPU seconds and PSS of the tray app and all its processes (QtWebEngine's
# included) over a quiet period, against the stand-in daemon in a throwaway HOME.
#
#   bench/idle_cpu.sh [path/to/halvern-tray] [seconds, default 60] [warm-up seconds, default 15]
#
# Without a DISPLAY it starts its own Xvfb. The window stays hidden, as at a normal launch.
set -euo pipefail
cd "$(dirname "$0")/.."

app=${1:-}
if [ -z "$app" ]; then
  # The tray in either build layout: src/main, or src/tray beside src/window.
  app=$(ls -t build/*/src/main/halvern-tray build/*/src/tray/halvern-tray 2>/dev/null | head -n 1 || true)
fi
seconds=${2:-60}
warmup=${3:-15}
if [ -z "$app" ] || [ ! -x "$app" ]; then
  echo "idle_cpu: no app binary; build the app or pass the path of halvern-tray" >&2
  exit 2
fi

work=$(mktemp -d /tmp/halvern-idle-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n 1 "$work/display")"
fi

home="$work/home"
mkdir -p "$home"
. tests/standin/start.sh
standin_start "$work/standin.log" --home "$home" --scenario demo || { pids+=("$STANDIN_PID"); echo "idle_cpu: stand-in did not start" >&2; exit 1; }
pids+=("$STANDIN_PID")

[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
unset HALVERN_TRAY_SHOW_WINDOW
HOME="$home" "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

tree() {
  local queue=("$1") all=() p
  while [ "${#queue[@]}" -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    all+=("$p")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do queue+=("$c"); done
  done
  echo "${all[@]}"
}
ticks() {  # utime + stime of the given processes, in clock ticks
  local sum=0 p f
  for p in "$@"; do
    f=$(sed 's/.*) //' /proc/"$p"/stat 2>/dev/null) || continue
    set -- $f
    sum=$((sum + ${12} + ${13}))
  done
  echo "$sum"
}
pss_kib() {
  local sum=0 p v
  for p in "$@"; do
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

sleep "$warmup"
kill -0 "$app_pid" 2>/dev/null || { echo "idle_cpu: the app exited:" >&2; cat "$work/app.log" >&2; exit 1; }
hz=$(getconf CLK_TCK)
procs=$(tree "$app_pid")
all0=$(ticks $procs)
tray0=$(ticks "$app_pid")
sleep "$seconds"
procs=$(tree "$app_pid")
all1=$(ticks $procs)
tray1=$(ticks "$app_pid")

count=$(wc -w <<<"$procs")
awk -v a="$((all1 - all0))" -v t="$((tray1 - tray0))" -v hz="$hz" -v s="$seconds" \
    -v n="$count" -v pss="$(pss_kib $procs)" -v tpss="$(pss_kib "$app_pid")" 'BEGIN {
  printf "processes: %d\n", n
  printf "CPU over %d s: %.2f s all processes, %.2f s tray process (%.2f s per minute all)\n",
         s, a / hz, t / hz, a / hz * 60 / s
  printf "PSS: %.1f MB all processes, %.1f MB tray process\n", pss / 1024, tpss / 1024
}'
