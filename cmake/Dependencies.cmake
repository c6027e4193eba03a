# Every outside library is found here, once; one summary line says what was found.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
# SQLite linked in when its static library is there: one shared library fewer to load and
# relocate at every start of a short command.
find_library(KEP_SQLITE3_STATIC NAMES libsqlite3.a)
add_library(kep_sqlite3 INTERFACE)
if(KEP_SQLITE3_STATIC)
  target_include_directories(kep_sqlite3 SYSTEM INTERFACE ${SQLite3_INCLUDE_DIRS})
  target_link_libraries(kep_sqlite3 INTERFACE ${KEP_SQLITE3_STATIC} ${CMAKE_DL_LIBS} m Threads::Threads)
else()
  target_link_libraries(kep_sqlite3 INTERFACE SQLite::SQLite3)
endif()
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt 9 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# RE2 linked in the same way when its static library is there. The shared one is C++ and
# brings libstdc++.so and libgcc_s into every kep process, beside the runtime kep links in,
# and makes kep export thousands of runtime symbols for it. Sanitizer builds keep the shared
# libraries their interceptors expect.
find_library(KEP_RE2_STATIC NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS})
add_library(kep_re2 INTERFACE)
if(KEP_RE2_STATIC AND NOT KEP_SANITIZE)
  target_include_directories(kep_re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIRS})
  target_compile_options(kep_re2 INTERFACE ${RE2_CFLAGS_OTHER})
  target_link_libraries(kep_re2 INTERFACE ${KEP_RE2_STATIC} Threads::Threads)
else()
  target_link_libraries(kep_re2 INTERFACE PkgConfig::RE2)
endif()
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# Debian ships cpp-httplib compiled; its header must see the feature definitions the library
# was built with, which pkg-config supplies along with the library.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(kep_httplib INTERFACE)
target_link_libraries(kep_httplib INTERFACE PkgConfig::CPPHTTPLIB Threads::Threads)
# The relay's HTTP server (Boost.Beast over Asio, header-only) and its TLS and cryptography.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# The relay's second store: PostgreSQL's client library (Debian's libpq-dev).
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
if(KEP_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KEP_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
message(STATUS "kep dependencies: sqlite ${SQLite3_VERSION}, curl ${CURL_VERSION_STRING}, "
  "nlohmann_json ${nlohmann_json_VERSION}, fmt ${fmt_VERSION}, re2 ${RE2_VERSION}, uuid ${UUID_VERSION}, "
  "httplib ${CPPHTTPLIB_VERSION}, boost ${Boost_VERSION}, openssl ${OPENSSL_VERSION}, libpq ${LIBPQ_VERSION}, gtest ${GTest_VERSION}, benchmark ${benchmark_VERSION}")
