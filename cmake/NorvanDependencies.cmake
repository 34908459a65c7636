# Third-party libraries, all from Debian 12 packages (scripts/install-deps installs them).
# The Windows build takes its own branch: see NorvanWindowsDependencies.cmake.
if(WIN32)
  include(NorvanWindowsDependencies)
  return()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0)
# sd-bus, for systemd-resolved (the host's DNS).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

if(NORVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NORVAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost headers are third-party: keep our warnings off them.
set_target_properties(Boost::headers PROPERTIES SYSTEM TRUE)
