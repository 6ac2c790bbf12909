# shellcheck shell=bash
# Starting a server and waiting until it says where it listens, for the shell
# scripts that need its port. Source it:  . "$root/scripts/lib/listening.sh"

# start_listening LOG PATTERN SECONDS COMMAND [ARG...]
# Starts COMMAND in the background with stdout and stderr to LOG, then waits
# until LOG holds PATTERN (an extended regular expression) directly followed by
# a port number, e.g. 'listening on ws://[^ ]*:' for the bridge. Sets
# listening_pid and listening_port, and appends the pid to started_pids for the
# caller's clean-up. When COMMAND exits first or SECONDS pass, prints why with
# the end of LOG, stops COMMAND and returns 1. Safe under set -euo pipefail.
start_listening() {
  local log="$1" pattern="$2" seconds="$3" deadline status=0
  shift 3
  # Emptied here, not by the redirection below: the background shell may not
  # have truncated it yet when the first look below reads it, and a log
  # reused from an earlier start would give that start's port.
  : >"$log"
  "$@" >>"$log" 2>&1 &
  listening_pid=$!
  started_pids+=("$listening_pid")
  deadline=$((SECONDS + seconds))
  while :; do
    listening_port=$(grep -oE -m1 "${pattern}[0-9]+" "$log" 2>/dev/null | head -n1 | grep -oE '[0-9]+$' || true)
    [ -n "$listening_port" ] && return 0
    if ! kill -0 "$listening_pid" 2>/dev/null; then
      wait "$listening_pid" || status=$?
      echo "$1 exited with status $status before it was listening; the end of $log:" >&2
      break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$1 was not listening after $seconds s; the end of $log:" >&2
      kill "$listening_pid" 2>/dev/null || true
      wait "$listening_pid" 2>/dev/null || true
      break
    fi
    sleep 0.05
  done
  tail -n 20 "$log" | sed 's/^/    /' >&2
  return 1
}
