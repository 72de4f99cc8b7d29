#!/bin/sh
# Writes a line that is no event into the observer's trace.
echo "not a trace line" >&"$FORK_OBSERVER_FD"
