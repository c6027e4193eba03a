#!/usr/bin/env bash
# The README's "Trying kep by hand", followed as written from an empty folder: its shell
# blocks are read out of the README itself and run in order (PORT and /path/to/kep filled
# in), and the steps it gives inline are run as it words them. A delegated issue must then
# reach an open pull request with `kep start`. A README that drifts from what works fails.
#   by_hand_road_test.sh SOURCE_DIR KEP KEP_SANDBOX
set -euo pipefail
root=$1
kep_bin=$2
sandbox_bin=$3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kep-by-hand.XXXXXX")
sandbox_pid=""
start_pid=""
cleanup() {
  [ -n "$start_pid" ] && kill -TERM "$start_pid" 2>/dev/null && wait "$start_pid" 2>/dev/null
  [ -n "$sandbox_pid" ] && kill -TERM "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "by-hand road: $*" >&2
  for f in "$tmp"/sandbox.log "$tmp"/check.log "$tmp"/start.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -40 "$f" >&2; }
  done
  exit 1
}

# `kep` and `kep-sandbox` on the PATH, a home of its own, git that needs no set-up.
mkdir -p "$tmp/bin" "$tmp/home" "$tmp/work"
ln -s "$kep_bin" "$tmp/bin/kep"
ln -s "$sandbox_bin" "$tmp/bin/kep-sandbox"
export PATH="$tmp/bin:$PATH" HOME="$tmp/home" KEP_SANDBOX_BIN="$sandbox_bin"
export GIT_AUTHOR_NAME="By Hand" GIT_AUTHOR_EMAIL="by-hand@example.test"
export GIT_COMMITTER_NAME="By Hand" GIT_COMMITTER_EMAIL="by-hand@example.test"
git config --global init.defaultBranch main
unset KEP_RELAY_URL KEP_HOME KEP_REPO GITHUB_TOKEN CLAUDE_BIN

kep-sandbox serve --poll-hold 1s >"$tmp/sandbox.log" 2>&1 &
sandbox_pid=$!
port=""
for _ in $(seq 1 300); do
  port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$tmp/sandbox.log" | head -1)
  [ -n "$port" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || fail "the sandbox did not start"
  sleep 0.1
done
[ -n "$port" ] || fail "the sandbox never said where it listens"

# The README's section, and the shell blocks in it: lines indented by seven spaces inside the
# numbered steps, one block per run of them; the example agent definition is a file, not shell.
section=$(awk '/^## Trying kep by hand/{on=1; next} /^## /{on=0} on' "$root/README.md")
[ -n "$section" ] || fail "README.md has no \"Trying kep by hand\" section"
blocks="$tmp/blocks"
mkdir -p "$blocks"
printf '%s\n' "$section" | awk -v dir="$blocks" '
  /^       / { if (!inblock) { n++; inblock = 1 } sub(/^       /, ""); print > (dir "/" sprintf("%02d", n)); next }
  /^$/ { if (inblock) print "" > (dir "/" sprintf("%02d", n)); next }
  { inblock = 0 }'
current=""
run_block() {
  local file=$1
  sed -e "s|PORT|$port|g" -e "s|/path/to/kep|$root|g" "$file" >"$file.sh"
  current=$(head -1 "$file")
  # Sourced, so its exports and its cd hold for the steps after it; a failing line inside it
  # ends the test through the trap below (errexit is off under `||`, so none is used here).
  # shellcheck disable=SC1090
  . "$file.sh"
  current=""
}
set -E
trap '[ -n "$current" ] && fail "README block failed: $current"' ERR

cd "$tmp/work"
ran=0
for b in "$blocks"/[0-9][0-9]; do
  head -1 "$b" | grep -q '^---' && continue
  case "$(head -1 "$b")" in
    kep-sandbox\ repo\ register*) break ;;  # step 3's block runs after its inline steps
  esac
  run_block "$b"
  ran=$((ran + 1))
done
[ "$ran" -ge 4 ] || fail "expected the README's set-up blocks (exports, origin, agents, kep.env), ran $ran"
[ "$(basename "$PWD")" = app ] || fail "the README's block should have left us in app/, we are in $PWD"

# Step 3.
kep-sandbox team create VEL >/dev/null || fail "kep-sandbox team create VEL"
kep login </dev/null >"$tmp/login.log" 2>&1 || fail "kep login: $(cat "$tmp/login.log")"
kep whoami >/dev/null 2>&1 || fail "kep whoami"
for b in "$blocks"/[0-9][0-9]; do
  case "$(head -1 "$b")" in
    kep-sandbox\ repo\ register*) run_block "$b" >"$tmp/check.log" 2>&1 ;;
  esac
done
grep -q "repo register" "$blocks"/*.sh 2>/dev/null || fail "the README's step 3 block (repo register, ping, check) was not found"
kep check >"$tmp/check.log" 2>&1 || fail "kep check reports a problem on the README's set-up: $(cat "$tmp/check.log")"

# Step 4.
kep-sandbox issue create --title "Add a health check" >/dev/null || fail "kep-sandbox issue create"
kep-sandbox delegate VEL-1 >/dev/null || fail "kep-sandbox delegate VEL-1"
kep env up VEL-1 >"$tmp/env.log" 2>&1 || fail "kep env up VEL-1: $(cat "$tmp/env.log")"
kep env down VEL-1 >/dev/null 2>&1 || fail "kep env down VEL-1"
kep start >"$tmp/start.log" 2>&1 &
start_pid=$!
for _ in $(seq 1 900); do
  kep status --json 2>/dev/null | grep -q '"status":"in_pr"' && break
  kill -0 "$start_pid" 2>/dev/null || fail "kep start ended early"
  sleep 0.2
done
kep status --json | grep -q '"status":"in_pr"' || fail "VEL-1 did not reach a pull request: $(kep status 2>&1)"
kep-sandbox pulls | grep -q "VEL-1\|vel-1" || fail "kep-sandbox pulls lists no pull request for VEL-1: $(kep-sandbox pulls 2>&1)"
kill -TERM "$start_pid"
wait "$start_pid" || fail "kep start did not exit 0 on SIGTERM"
start_pid=""
echo "by-hand road: VEL-1 went from an empty folder to a pull request"
