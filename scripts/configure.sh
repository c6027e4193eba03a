# Sourced by scripts/test and scripts/demo: the one way both configure a build folder, so the
# second of them only builds what the first did not (a different configuration of the same
# folder would rebuild everything).
#   kep_configure ROOT BUILD_DIR [SANITIZERS]
# Settings: KEP_BUILD_TYPE (RelWithDebInfo), KEP_WERROR (OFF).

# ccache reads these while the caller builds: paths relative to the checkout, so another
# clone of the same sources hits the cache; and the locale (LANG, LC_*) left out of the
# cache's key, so a run from a shell with another locale, or none (CI's), hits it too.
#   kep_cache_env ROOT
kep_cache_env() {
  command -v ccache >/dev/null && export CCACHE_BASEDIR="$1" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=locale
  return 0
}

kep_configure() {
  local root=$1 build=$2 san=${3:-}
  local launcher=()
  kep_cache_env "$root"
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KEP_BUILD_TYPE:-RelWithDebInfo}" \
    -DKEP_SANITIZE="$san" -DKEP_WERROR="${KEP_WERROR:-OFF}" "${launcher[@]}" >/dev/null
}
