#!/usr/bin/env bash
# `kep logs` rendering a large stream log, against `cat` piping the same file.
#
#   bench/logs_render.sh [build-dir] [megabytes] [runs]
#
# Writes a stream log of realistic agent events (default 100 MB: tool output lines carry most
# of the bytes, as in a real run, between assistant texts and tool calls), records it as a
# job's stage run in a fresh state file, and times `kep logs` into a pipe against `cat` into
# a pipe. Prints the medians, their ratio (goal: kep at least half of cat's speed, so a ratio
# of at most 2) and kep's peak resident memory (goal: under 16 MB). KEP_BIN overrides where
# kep is looked for.
set -euo pipefail

build=${1:-build}
mb=${2:-100}
runs=${3:-5}
kep=${KEP_BIN:-$build/src/kep}
[[ -x $kep ]] || kep=$build/kep
[[ -x $kep ]] || { echo "missing kep (build the kep target)" >&2; exit 1; }
kep=$(realpath "$kep")

work=$(mktemp -d "${TMPDIR:-/tmp}/kep-logs-bench.XXXXXX")
trap '[[ -n ${KEEP_BENCH:-} ]] || rm -rf "$work"' EXIT

git init -q "$work/repo"
mkdir -p "$work/home/state/logs"
printf 'KEP_REPO=%s\nKEP_WORKTREES_DIR=%s\n' "$work/repo" "$work/worktrees" > "$work/home/kep.env"
export KEP_HOME=$work/home
"$kep" status > /dev/null  # creates the state file
log=$work/home/state/logs/vel-1-developer-1000.stream.jsonl
python3 - "$log" "$mb" "$work/worktrees/vel-1" <<'PY'
import json, sys
path, mb, wt = sys.argv[1], int(sys.argv[2]), sys.argv[3]
target = mb * 1024 * 1024
body = "\n".join("    line %d of a source file the agent read, with some code: x = f(y, z) + 1;" % i for i in range(120))
with open(path, "w") as f:
    f.write(json.dumps({"type": "system", "subtype": "init", "session_id": "s", "cwd": wt}) + "\n")
    n = 0
    size = 0
    while size < target:
        n += 1
        lines = [
            {"type": "assistant", "message": {"content": [{"type": "text", "text": "Step %d: I will read the next file and check the tests before changing anything." % n}]}},
            {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "t%d" % n, "name": "Read", "input": {"file_path": "%s/src/file%d.cpp" % (wt, n)}}]}},
            {"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t%d" % n, "content": body}]}},
            {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "b%d" % n, "name": "Bash", "input": {"command": "make test TOKEN=abc%d" % n}}]}},
            {"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "b%d" % n, "content": "ok\n" * 40}]}},
        ]
        for l in lines:
            s = json.dumps(l) + "\n"
            size += len(s)
            f.write(s)
    f.write(json.dumps({"type": "result", "subtype": "success", "is_error": False, "session_id": "s", "total_cost_usd": 1.5,
                        "structured_output": {"outcome": "built", "summary": "done"}}) + "\n")
PY
sqlite3 "$work/home/state/kep.sqlite" \
  "INSERT INTO jobs (kind, ref, status, created_at, updated_at) VALUES ('issue', 'VEL-1', 'in_pr', 1, 1);
   INSERT INTO stage_runs (job_id, stage, outcome, run_name) VALUES (1, 'developer', 'built', 'vel-1-developer-1000');"
size=$(stat -c %s "$log")
cat "$log" > /dev/null  # into the page cache

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cat_wall=() kep_wall=()
peak=0
for ((i = 0; i < runs; i++)); do
  /usr/bin/time -f '%e %M' -o "$work/t" cat "$log" | cat > /dev/null
  cat_wall+=("$(awk '{ print $1 }' "$work/t")")
  /usr/bin/time -f '%e %M' -o "$work/t" "$kep" logs VEL-1 | cat > "$work/out"
  kep_wall+=("$(awk '{ print $1 }' "$work/t")")
  rss=$(awk '{ print $2 }' "$work/t")
  (( rss > peak )) && peak=$rss
done
tail -n 1 "$work/out" | grep -q '^= built: done' || { echo "kep logs did not render the result: $(tail -n 2 "$work/out")" >&2; exit 1; }

cat_med=$(printf '%s\n' "${cat_wall[@]}" | median)
kep_med=$(printf '%s\n' "${kep_wall[@]}" | median)
printf 'stream log: %d bytes (%s MB), %d runs each; load average %s\n' "$size" "$mb" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'cat into a pipe: median %.3f s\n' "$cat_med"
printf 'kep logs into a pipe: median %.3f s (%d transcript lines)\n' "$kep_med" "$(wc -l < "$work/out")"
printf 'ratio kep/cat: %.2f (goal <= 2)\n' "$(echo "$kep_med / ($cat_med + 0.0001)" | bc -l)"
printf 'kep logs peak RSS: %d KB (goal < 16384 KB)\n' "$peak"
