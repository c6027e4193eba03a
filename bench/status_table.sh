#!/usr/bin/env bash
# `kep status` over many jobs, against `sqlite3` selecting the same rows from the same file.
#
#   bench/status_table.sh [build-dir] [runs]
#
# Fills a fresh state file with 10,000 jobs, then with 100,000 (the rows scripts/bench uses: four
# history entries each, a note on every fifth), and times `kep status` into
# /dev/null against `sqlite3 kep.sqlite "SELECT * FROM jobs"` into /dev/null, alternately,
# with bench/tools/proc_ratio. Prints both medians and their ratio per size (goal: at most 1.0,
# kep no slower than sqlite3's own select). KEP_BIN overrides where kep is looked for.
set -euo pipefail

build=${1:-build}
runs=${2:-40}
kep=${KEP_BIN:-$build/src/kep}
ratio=${KEP_PROC_RATIO:-$build/bench/kep_proc_ratio}
[[ -x $kep ]] || { echo "missing kep (build the kep target)" >&2; exit 1; }
[[ -x $ratio ]] || { echo "missing $ratio (build the kep_proc_ratio target)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3" >&2; exit 1; }
kep=$(realpath "$kep")
ratio=$(realpath "$ratio")

work=$(mktemp -d "${TMPDIR:-/tmp}/kep-status-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
git init -q "$work/app"
mkdir -p "$work/app/.kep/local"
printf 'GITHUB_REPO=acme/app\n' > "$work/app/.kep/local/kep.env"
db=$work/app/.kep/local/state/kep.sqlite
cd "$work/app"
export HOME=$work
unset KEP_HOME KEP_STATE_DIR KEP_REPO
"$kep" status > /dev/null  # creates the state file

fill() {  # jobs from $1 to $2, the rows scripts/bench uses
  sqlite3 "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT $1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO jobs (kind, ref, status, stage, returns, note, history, created_at, updated_at)
SELECT 'issue', 'VEL-' || i, CASE i % 4 WHEN 0 THEN 'in_pr' WHEN 1 THEN 'queued' WHEN 2 THEN 'running' ELSE 'crashed' END,
       'developer', i % 3, CASE WHEN i % 5 = 0 THEN 'crashed 3 times in a row: exit status 1' ELSE '' END,
       '["architect:ready","developer:built","qa:defects","developer:built"]', 0, 0
FROM n;
SQL
}

measure() {  # label, runs
  read -r s r q < <("$ratio" "$2" "$kep" status --vs sqlite3 "$db" "SELECT * FROM jobs")
  printf '%-26s %9s µs %9s µs  ratio %5s  (goal <= 1.0)\n' "$1" "$s" "$r" "$q"
}

fill 1 10000
measure "kep status (10k) / sqlite3" "$runs"
fill 10001 100000
measure "kep status (100k) / sqlite3" "$(( (runs + 3) / 4 ))"
