#!/bin/sh
# Writes each argument as a line of the observer's trace, whatever it holds.
for line in "$@"; do
  printf '%s\n' "$line" >&"$FORK_OBSERVER_FD"
done
