# Sourced by shell scripts that run the stand-in daemon beside the app (scripts/demo,
# bench/idle_cpu.sh). Node callers use startStandin or spawnStandin from daemon.mjs instead.

# standin_start LOG ARG...: starts `node tests/standin/daemon.mjs ARG...` in the background with its
# output in LOG and returns once it listens, with STANDIN_PID and STANDIN_URL set; fails when it
# exits first or has not listened within 10 s.
standin_start() {
  local log=$1 here
  shift
  here=$(dirname "${BASH_SOURCE[0]}")
  : >"$log"
  node "$here/daemon.mjs" "$@" >"$log" 2>&1 &
  STANDIN_PID=$!
  STANDIN_URL=
  for _ in $(seq 100); do
    STANDIN_URL=$(sed -n 's/^standin listening //p' "$log")
    [ -n "$STANDIN_URL" ] && return 0
    kill -0 "$STANDIN_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the stand-in daemon did not start:" >&2
  tail -n 5 "$log" >&2
  return 1
}
