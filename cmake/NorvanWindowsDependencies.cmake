# Third-party libraries of the Windows build. The compiled ones (OpenSSL, libsodium, libcurl,
# ldns) are static libraries in the sysroot that scripts/build-windows-deps fills from
# Debian's source packages; zlib is Debian's libz-mingw-w64-dev; Boost, {fmt} and
# nlohmann/json are header-only, taken from the build machine's packages through a directory
# that holds links to them alone (so no Linux system header can be found by accident);
# GoogleTest is built from Debian's googletest sources with the cross compiler.
find_package(Threads REQUIRED)

set(sysroot ${NORVAN_WINDOWS_SYSROOT})
if(NOT EXISTS ${sysroot}/lib/libcrypto.a)
  message(FATAL_ERROR "no Windows libraries in ${sysroot}: run scripts/build-windows-deps")
endif()

set(header_links ${CMAKE_BINARY_DIR}/third_party_headers)
file(MAKE_DIRECTORY ${header_links})
foreach(dir boost fmt nlohmann)
  if(NOT EXISTS ${header_links}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${header_links}/${dir} SYMBOLIC)
  endif()
endforeach()

function(norvan_imported_interface target)
  cmake_parse_arguments(I "" "" "INCLUDES;DEFINES;LIBS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${I_INCLUDES}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${I_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${I_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${I_LIBS}")
endfunction()

norvan_imported_interface(Boost::headers INCLUDES ${header_links})
norvan_imported_interface(fmt::fmt INCLUDES ${header_links} DEFINES FMT_HEADER_ONLY)
norvan_imported_interface(nlohmann_json::nlohmann_json INCLUDES ${header_links})

find_package(ZLIB REQUIRED)
norvan_imported_interface(OpenSSL::Crypto INCLUDES ${sysroot}/include
  LIBS "${sysroot}/lib/libcrypto.a;ws2_32;crypt32;bcrypt;user32;advapi32")
norvan_imported_interface(OpenSSL::SSL INCLUDES ${sysroot}/include
  LIBS "${sysroot}/lib/libssl.a;OpenSSL::Crypto")
norvan_imported_interface(CURL::libcurl INCLUDES ${sysroot}/include DEFINES CURL_STATICLIB
  LIBS "${sysroot}/lib/libcurl.a;OpenSSL::SSL;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;iphlpapi")
norvan_imported_interface(PkgConfig::SODIUM INCLUDES ${sysroot}/include DEFINES SODIUM_STATIC
  LIBS "${sysroot}/lib/libsodium.a;advapi32")
norvan_imported_interface(PkgConfig::LDNS INCLUDES ${sysroot}/include
  LIBS "${sysroot}/lib/libldns.a;OpenSSL::Crypto;ws2_32;iphlpapi")

if(NORVAN_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # googletest's own CMake defines the GTest:: names the tests link.
endif()
