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

# An imported target for a header-only library, or (LIBRARY given) for a static one; static
# ones are real imported libraries so that CMake orders them after everything that uses them
# (libssl before libcrypto, and so on).
function(norvan_imported target)
  cmake_parse_arguments(I "" "LIBRARY" "INCLUDES;DEFINES;LIBS" ${ARGN})
  if(I_LIBRARY)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${I_LIBRARY})
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${I_INCLUDES}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${I_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${I_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${I_LIBS}")
endfunction()

norvan_imported(Boost::headers INCLUDES ${header_links})
norvan_imported(fmt::fmt INCLUDES ${header_links} DEFINES FMT_HEADER_ONLY)
norvan_imported(nlohmann_json::nlohmann_json INCLUDES ${header_links})

find_package(ZLIB REQUIRED)
norvan_imported(OpenSSL::Crypto LIBRARY ${sysroot}/lib/libcrypto.a INCLUDES ${sysroot}/include
  LIBS "ws2_32;crypt32;bcrypt;user32;advapi32")
norvan_imported(OpenSSL::SSL LIBRARY ${sysroot}/lib/libssl.a INCLUDES ${sysroot}/include
  LIBS OpenSSL::Crypto)
norvan_imported(CURL::libcurl LIBRARY ${sysroot}/lib/libcurl.a INCLUDES ${sysroot}/include
  DEFINES CURL_STATICLIB LIBS "OpenSSL::SSL;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;iphlpapi")
norvan_imported(PkgConfig::SODIUM LIBRARY ${sysroot}/lib/libsodium.a INCLUDES ${sysroot}/include
  DEFINES SODIUM_STATIC LIBS advapi32)
norvan_imported(PkgConfig::LDNS LIBRARY ${sysroot}/lib/libldns.a INCLUDES ${sysroot}/include
  LIBS "OpenSSL::Crypto;ws2_32;iphlpapi")

if(NORVAN_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # googletest's own CMake defines the GTest:: names the tests link.
endif()
