# The version is the source revision (seven hex digits), fixed when the build is configured.
# Builds outside git pass -DKEP_VERSION=... instead.
set(KEP_VERSION "" CACHE STRING "Version text; empty means the git revision")
# No relay is built in by default: each team runs its own (kep-relay), named by KEP_RELAY_URL.
set(KEP_DEFAULT_RELAY_URL "" CACHE STRING "Relay base URL used when KEP_RELAY_URL is not set and none is remembered")
# Build folders configured before keep the host that used to be the default in their cache; it
# never answered, so it goes. A URL someone chose stays.
if(KEP_DEFAULT_RELAY_URL STREQUAL "https://relay.kep.dev")
  set_property(CACHE KEP_DEFAULT_RELAY_URL PROPERTY VALUE "")
endif()
set(_kep_version "${KEP_VERSION}")
if(_kep_version STREQUAL "")
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short=7 HEAD
    OUTPUT_VARIABLE _kep_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR _kep_version STREQUAL "")
    set(_kep_version "0000000")
  endif()
endif()
set(KEP_VERSION_TEXT "${_kep_version}")
