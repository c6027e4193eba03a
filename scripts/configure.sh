# Sourced by scripts/test and scripts/demo: the one way both configure a build folder, so the
# second of them only builds what the first did not (a different configuration of the same
# folder would rebuild everything).
#   kep_configure ROOT BUILD_DIR [SANITIZERS]
# Settings: KEP_BUILD_TYPE (RelWithDebInfo), KEP_WERROR (OFF).

# ccache reads these while the caller builds: paths relative to the checkout, so another
# clone of the same sources hits the cache.
#   kep_cache_env ROOT
kep_cache_env() {
  command -v ccache >/dev/null && export CCACHE_BASEDIR="$1" CCACHE_NOHASHDIR=true
  return 0
}

# Sets KEP_LAUNCHER to the cmake flag that puts ccache in front of the compiler (empty without
# ccache). ccache's key includes the locale (LANG, LC_*), and CI's shell has none while a
# developer's has one: compiles run under one fixed locale, so both share the cache. The tests
# keep the caller's locale.
kep_launcher() {
  KEP_LAUNCHER=()
  if command -v ccache >/dev/null; then
    KEP_LAUNCHER=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;-u;LC_ALL;-u;LC_CTYPE;-u;LC_MESSAGES;LANG=C.UTF-8;ccache")
  fi
  return 0
}

kep_configure() {
  local root=$1 build=$2 san=${3:-}
  kep_cache_env "$root"
  kep_launcher
  # A sanitizer build is for its tests: benchmarks timed under a sanitizer mean nothing, and
  # compiling them costs minutes.
  local bench=ON
  [ -n "$san" ] && bench=OFF
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KEP_BUILD_TYPE:-RelWithDebInfo}" \
    -DKEP_SANITIZE="$san" -DKEP_WERROR="${KEP_WERROR:-OFF}" -DKEP_BUILD_BENCH="$bench" "${KEP_LAUNCHER[@]}" >/dev/null
}
