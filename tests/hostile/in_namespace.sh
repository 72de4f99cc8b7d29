#!/bin/sh
# in_namespace.sh COMMAND [ARGS...]: runs COMMAND beside an unrelated process, whose pid it
# exports as UNRELATED_PID; with INTERRUPT=SIGNAL set, sends COMMAND that signal after a second;
# with REAPED_PID_FILE set, has an unrelated process take the pid written there, once it is.
# Then tells on stderr whether the unrelated process is alive and how many others are left, and
# exits with COMMAND's status. Meant to be pid 1 of a pid namespace of its own, with its own /proc.
sleep 30 &
UNRELATED_PID=$!
export UNRELATED_PID
if [ -n "$REAPED_PID_FILE" ]; then
  "$@" &
  command=$!
  tries=0
  while [ ! -s "$REAPED_PID_FILE" ] && [ "$tries" -lt 100 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  read -r reaped < "$REAPED_PID_FILE"
  # The next pid made is the one just freed (builtins only until then: no process between).
  echo $((reaped - 1)) > /proc/sys/kernel/ns_last_pid
  sleep 30 &
  reuser=$!
  [ "$reuser" = "$reaped" ] && echo "ns: pid $reaped taken by an unrelated process" >&2
  wait "$command"
elif [ -n "$INTERRUPT" ]; then
  "$@" &
  command=$!
  sleep 1
  kill -s "$INTERRUPT" "$command"
  wait "$command"
else
  "$@"
fi
status=$?
if [ -n "$reuser" ] && kill -0 "$reuser" 2>/dev/null; then
  echo "ns: that process alive" >&2
  { kill "$reuser" && wait "$reuser"; } 2>/dev/null
fi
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
