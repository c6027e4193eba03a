#!/usr/bin/env bash
# scripts/demo and scripts/test must configure build/ the same way: a different configuration
# of one folder makes the second script rebuild everything the first built.
# Runs both with a cmake stand-in that records how it was called and a ctest that does nothing.
set -euo pipefail
root=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kep-configure-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"
cat >"$tmp/bin/cmake" <<'STUB'
#!/usr/bin/env bash
# Records configure calls; "creates" the build folder; builds nothing.
if [ "${1:-}" = "-S" ]; then
  printf '%s\n' "$*" >>"$CONFIGURE_LOG"
  b=""
  while [ $# -gt 0 ]; do
    [ "$1" = "-B" ] && b=$2
    shift
  done
  mkdir -p "$b" && : >"$b/build.ninja"
fi
exit 0
STUB
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/ctest"
chmod +x "$tmp/bin/cmake" "$tmp/bin/ctest"
export PATH="$tmp/bin:$PATH" CONFIGURE_LOG="$tmp/configure.log" KEP_BUILD_DIR="$tmp/build"
unset KEP_SANITIZE KEP_BUILD_TYPE KEP_WERROR

# Each script on a fresh folder; the demo stops after its build (nothing was built), which is
# all this test needs from it.
timeout 60 "$root/scripts/test" >/dev/null 2>&1 || { echo "scripts/test failed"; exit 1; }
rm -rf "$tmp/build"
timeout 60 "$root/scripts/demo" >/dev/null 2>&1 </dev/null || true

calls=$(wc -l <"$tmp/configure.log")
if [ "$calls" -ne 2 ]; then
  echo "expected one configure call per script, got $calls:"
  cat "$tmp/configure.log"
  exit 1
fi
first=$(sed -n 1p "$tmp/configure.log")
second=$(sed -n 2p "$tmp/configure.log")
if [ "$first" != "$second" ]; then
  printf 'scripts/test configured with:\n  %s\nscripts/demo configured with:\n  %s\n' "$first" "$second"
  exit 1
fi
echo "ok: $first"
