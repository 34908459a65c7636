# Helpers that keep every target's flags and layout the same.

# Warnings for our own code only; third-party headers come in as SYSTEM.
function(norvan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    # GCC 12 reports std::optional and std::expected members as maybe-uninitialized at -O2
    # far more often than it is right.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endfunction()

# Platform backends are sibling files (name_linux.cpp, name_windows.cpp): every target lists
# them under LINUX_SOURCES and WINDOWS_SOURCES, and this picks the build's. Platform-only
# libraries to link are written $<$<PLATFORM_ID:Windows>:lib> (or Linux), one per library.
macro(_norvan_platform_sources prefix)
  if(WIN32)
    list(APPEND ${prefix}_SOURCES ${${prefix}_WINDOWS_SOURCES})
  else()
    list(APPEND ${prefix}_SOURCES ${${prefix}_LINUX_SOURCES})
  endif()
endmacro()

# norvan_library(<name> [SOURCES ...] [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [HEADERS <dir>]
#                [DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library norvan_<name> (a header-only one when there are no sources),
# aliased norvan::<name>. Its headers live in src/<dir> (<dir> defaults to <name>) and are
# included as "<dir>/header.h". Each library has an include root of its own,
# build/include/<name>, that holds only src/<dir>; the root is PUBLIC, so a target sees the
# headers of the libraries it links (and of their DEPS) and no others: including a module
# that is not linked fails to compile. DEPS are the modules a library's headers include,
# PRIVATE_DEPS those only its sources include.
function(norvan_library name)
  cmake_parse_arguments(L "" "HEADERS" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _norvan_platform_sources(L)
  if(NOT L_HEADERS)
    set(L_HEADERS ${name})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  set_property(GLOBAL APPEND PROPERTY NORVAN_HEADER_ROOTS "${root}|${L_HEADERS}")
  if(L_SOURCES)
    add_library(norvan_${name} STATIC ${L_SOURCES})
    target_include_directories(norvan_${name} PUBLIC ${root})
    target_link_libraries(norvan_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    norvan_warnings(norvan_${name})
  else()
    add_library(norvan_${name} INTERFACE)
    target_include_directories(norvan_${name} INTERFACE ${root})
    target_link_libraries(norvan_${name} INTERFACE ${L_DEPS})
  endif()
  add_library(norvan::${name} ALIAS norvan_${name})
endfunction()

# Fills the include roots of every norvan_library (call once, after all are defined, since a
# library's directory may hold another's: src/dns/override is dns_override's, not dns's).
# A root links the library's directory as a whole, or entry by entry when another library's
# directory sits inside it, leaving that one out.
function(norvan_make_header_roots)
  get_property(roots GLOBAL PROPERTY NORVAN_HEADER_ROOTS)
  set(dirs "")
  foreach(entry ${roots})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 1 dir)
    list(APPEND dirs ${dir})
  endforeach()
  foreach(entry ${roots})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 root)
    list(GET parts 1 dir)
    _norvan_link_headers(${PROJECT_SOURCE_DIR}/src/${dir} ${root}/${dir} ${dir} "${dirs}")
  endforeach()
endfunction()

# Links <source> at <link>, or, when other libraries' directories lie below <dir>, makes
# <link> a directory whose entries link those of <source> that belong to this library.
function(_norvan_link_headers source link dir all_dirs)
  set(nested "")
  foreach(other ${all_dirs})
    string(FIND "${other}" "${dir}/" at)
    if(at EQUAL 0)
      list(APPEND nested ${other})
    endif()
  endforeach()
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT nested)
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
    return()
  endif()
  # A link left by an earlier configuration would make the entries below land in src/.
  if(IS_SYMLINK ${link})
    file(REMOVE ${link})
  endif()
  file(MAKE_DIRECTORY ${link})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*)
  foreach(e ${entries})
    if(NOT "${dir}/${e}" IN_LIST nested)
      _norvan_link_headers(${source}/${e} ${link}/${e} ${dir}/${e} "${all_dirs}")
    endif()
  endforeach()
endfunction()

# norvan_test(<name> LABEL unit|integration|e2e SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...]
#             [LIBS ...] [TIMEOUT s] [SERIAL] [LOCK name])
# A GoogleTest binary whose tests are discovered when CTest runs (not at build time,
# which would cost a run of every binary on each build). SERIAL keeps tests that share
# system state (network namespaces, /var/run paths) from running next to each other;
# LOCK keeps them only from running next to other tests holding the same named lock.
function(norvan_test name)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT;LOCK" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;LIBS" ${ARGN})
  _norvan_platform_sources(T)
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The Windows build runs its unit tests under Wine; the integration and e2e suites drive
  # Linux namespaces, TUN devices and peers, and stay with the Linux build.
  if(WIN32 AND NOT T_LABEL STREQUAL "unit")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Tests see the test helpers (tests/) and the headers of what they link.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  norvan_warnings(${name})
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# norvan_program(<name> SOURCES ... LIBS ...): an executable placed in bin/.
function(norvan_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  norvan_warnings(${name})
endfunction()

# norvan_bench(<name> SOURCES ... LIBS ...): a Google Benchmark binary in bin/.
function(norvan_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  norvan_warnings(${name})
endfunction()

# norvan_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target (NORVAN_BUILD_FUZZ, clang).
function(norvan_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every listed subdirectory that exists, so that subsystems can land one at a time.
function(norvan_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
