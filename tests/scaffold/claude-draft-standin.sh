#!/bin/sh
# A stand-in for the agent's one-shot draft run. A test copies it into a folder of its own and
# steers it by files next to the copy:
#   reply  printed on standard output (nothing when absent)
#   exit   the exit code (0 when absent)
#   sleep  seconds to sleep before replying (to see the time limit kill it)
# It records every argument, each ended by a NUL byte, in argv and its working folder in cwd.
here=$(dirname "$0")
: > "$here/argv"
for a in "$@"; do printf '%s\0' "$a" >> "$here/argv"; done
pwd > "$here/cwd"
if [ -f "$here/sleep" ]; then sleep "$(cat "$here/sleep")"; fi
if [ -f "$here/reply" ]; then cat "$here/reply"; fi
if [ -f "$here/exit" ]; then exit "$(cat "$here/exit")"; fi
exit 0
