#!/usr/bin/env bash
# What an idle `kep start` costs: resident memory and CPU share over a quiet window against
# kep-sandbox (no jobs, polls held by the sandbox as the relay holds them).
#
#   bench/daemon_idle.sh [build-dir] [seconds] [runs]
#
# Prints per run the peak RSS (VmHWM) and CPU percent (user + system ticks over the window),
# then the medians. Goals: RSS under 10 MB, CPU under 0.1 %.
set -euo pipefail

build=${1:-build}
window=${2:-600}
runs=${3:-3}
kep=$build/src/kep
sandbox=$build/sandbox/kep-sandbox
for f in "$kep" "$sandbox"; do
  [[ -x $f ]] || { echo "missing $f (build the kep and kep-sandbox targets)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kep-idle-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sandbox" serve --poll-hold 20s > "$work/sandbox.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/sandbox.out" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on //p' "$work/sandbox.out")

git init -q -b main "$work/repo"
export KEP_HOME=$work/home KEP_REPO=$work/repo KEP_RELAY_URL=$url GITHUB_REPO=acme/app GITHUB_TOKEN=idle-bench
export KEP_GITHUB_API_URL=$url/github/

hz=$(getconf CLK_TCK)
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_list=() cpu_list=()
for run in $(seq "$runs"); do
  export KEP_STATE_DIR=$work/state$run
  mkdir -p "$KEP_STATE_DIR"
  "$kep" login > /dev/null  # the sandbox approves the code on its first poll
  "$kep" start 2> "$work/kep$run.err" &
  pid=$!
  pids+=("$pid")
  sleep 3  # start-up done: hello, first report
  t0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  sleep "$window"
  t1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  rss=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
  grep -E "VmRSS|RssAnon|RssFile|RssShmem" "/proc/$pid/status" | tr -s " \t" " " | paste -sd" " >&2
  kill -INT "$pid"
  wait "$pid" || true
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v w="$window" 'BEGIN { printf "%.4f", (b - a) / hz / w * 100 }')
  echo "run $run: peak RSS ${rss} kB, CPU ${cpu} % over ${window} s"
  rss_list+=("$rss") cpu_list+=("$cpu")
done
echo "median peak RSS: $(printf '%s\n' "${rss_list[@]}" | median) kB (goal < 10240)"
echo "median CPU: $(printf '%s\n' "${cpu_list[@]}" | median) % (goal < 0.1)"
