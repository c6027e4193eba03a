#!/usr/bin/env bash
# Stream throughput of the agent runner against `cat` of the same file into a file.
#
#   bench/runner_stream.sh [build-dir] [megabytes] [runs]
#
# The runner reads a stream of realistic stream-JSON lines (default 200 MB) from the scripted
# stand-in agent, with a step callback and the stream log, as a stage run does. Prints the
# median wall times, their ratio (goal: at most 3) and the runner's peak resident memory
# (goal: under 32 MB whatever the stream size). Needs the targets bench_runner_stream and
# fake-claude; RUNNER_STREAM_BIN and FAKE_CLAUDE_BIN override where they are looked for.
set -euo pipefail

build=${1:-build}
mb=${2:-200}
runs=${3:-5}
bin=${RUNNER_STREAM_BIN:-$build/bench/bench_runner_stream}
fake=${FAKE_CLAUDE_BIN:-$build/tests/fakes/fake-claude/fake-claude}
for f in "$bin" "$fake"; do
  [[ -x $f ]] || { echo "missing $f (build the runner_stream and fake-claude targets)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kep-runner-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin" generate "$work/stream.jsonl" "$mb"
size=$(stat -c %s "$work/stream.jsonl")
cat "$work/stream.jsonl" > /dev/null  # into the page cache

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Wall seconds and CPU seconds (user + system, children included) of one command.
timed() { /usr/bin/time -f '%e %U %S' -o "$work/time" "$@"; }
wall() { awk '{ print $1 }' "$work/time"; }
cpu() { awk '{ print $2 + $3 }' "$work/time"; }

cat_wall=() cat_cpu=() run_wall=() run_cpu=()
peak=0
for ((i = 0; i < runs; i++)); do
  rm -f "$work/copy.jsonl"
  timed sh -c 'cat "$1" > "$2"' sh "$work/stream.jsonl" "$work/copy.jsonl"
  cat_wall+=("$(wall)") cat_cpu+=("$(cpu)")

  rm -rf "$work/run"
  mkdir "$work/run"
  out=$(timed "$bin" run "$fake" "$work/stream.jsonl" "$work/run")
  run_wall+=("$(wall)") run_cpu+=("$(cpu)")
  grep -q 'result=built' <<<"$out" || { echo "runner run failed: $out" >&2; exit 1; }
  rss=$(sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p' <<<"$out")
  (( rss > peak )) && peak=$rss
done

cat_med=$(printf '%s\n' "${cat_wall[@]}" | median)
run_med=$(printf '%s\n' "${run_wall[@]}" | median)
cat_cpu_med=$(printf '%s\n' "${cat_cpu[@]}" | median)
run_cpu_med=$(printf '%s\n' "${run_cpu[@]}" | median)
printf 'stream: %d bytes (%s MB), %d runs each; load average %s\n' "$size" "$mb" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'cat into a file: median %.2f s wall, %.2f s cpu\n' "$cat_med" "$cat_cpu_med"
printf 'runner (stand-in agent, step callback, stream log): median %.2f s wall, %.2f s cpu\n' "$run_med" "$run_cpu_med"
printf 'ratio runner/cat: %.2f wall (goal <= 3)\n' "$(echo "$run_med / $cat_med" | bc -l)"
printf 'runner peak RSS: %d KB (goal < 32768 KB)\n' "$peak"
