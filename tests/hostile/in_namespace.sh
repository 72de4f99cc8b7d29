#!/bin/sh
# in_namespace.sh COMMAND [ARGS...]: runs COMMAND beside an unrelated process, whose pid it
# exports as UNRELATED_PID; with INTERRUPT=SIGNAL set, sends COMMAND that signal after a second.
# Then tells on stderr whether the unrelated process is alive and how many others are left, and
# exits with COMMAND's status. Meant to be pid 1 of a pid namespace of its own, with its own /proc.
sleep 30 &
UNRELATED_PID=$!
export UNRELATED_PID
if [ -n "$INTERRUPT" ]; then
  "$@" &
  command=$!
  sleep 1
  kill -s "$INTERRUPT" "$command"
  wait "$command"
else
  "$@"
fi
status=$?
if kill -0 "$UNRELATED_PID" 2>/dev/null; then
  echo "ns: unrelated alive" >&2
else
  echo "ns: unrelated gone" >&2
fi
{ kill "$UNRELATED_PID" && wait "$UNRELATED_PID"; } 2>/dev/null
left=0
for dir in /proc/[0-9]*; do
  [ "${dir#/proc/}" = "$$" ] || left=$((left + 1))
done
echo "ns: left $left" >&2
exit "$status"
