# Shared build helpers: the warning set every target gets, the pkg-config look-up, what every test has, and one
# function per kind of target (libraries, unit tests, the programs tests start, window tests, benchmarks).

function(zorvik_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wmissing-declarations>
        $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
    if(ZORVIK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# zorvik_pkg_check_modules(prefix <pkg_check_modules arguments>)
# pkg_check_modules whose results come out the same on every configure. A package may give an include folder as
# `-isystem dir` (Debian 13's Kerberos does, and libsoup brings it in): pkg_check_modules moves such a folder from
# <prefix>_CFLAGS_OTHER to <prefix>_INCLUDE_DIRS in the caller's variables only, while the cache keeps what
# pkg-config printed. Every later configure answers from the cache, so the imported target's flag moved from its
# include folders to its compile options, and everything built with it was compiled again. Writing the moved
# values to the cache gives every configure the first one's.
macro(zorvik_pkg_check_modules prefix)
    pkg_check_modules(${prefix} ${ARGN})
    set(${prefix}_INCLUDE_DIRS "${${prefix}_INCLUDE_DIRS}" CACHE INTERNAL "")
    set(${prefix}_CFLAGS_OTHER "${${prefix}_CFLAGS_OTHER}" CACHE INTERNAL "")
endmacro()

# What every test has, whichever way it was added (the kinds below, and the few add_test calls):
# - One time limit. Tests wait for what the code promises with no limit of their own, so ctest's limit is only the
#   backstop for a hang; no test takes more than a few minutes even on a machine busy several times over, and a
#   hang costs the CI (`make test` in 90 minutes) at most this long. It is set here only: ctest's --timeout would
#   apply to no test, since every one names this limit. Tests read it as ZORVIK_TEST_TIMEOUT (seconds), so that a
#   client's own time limit (the MCP SDK's, say) can be made no shorter.
# - TMPDIR inside the build folder. Tests make their scratch folders in TMPDIR (mkdtemp and its kin) and remove them
#   when they end; a test that ctest kills at its time limit removes nothing, and its scratch stays only there.
#   Chromium (the browser tests) puts its socket at $TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket and aborts
#   when that path is longer than a Unix socket's address holds (107 bytes): under a build folder that deep, TMPDIR
#   is a folder of this build's own in /tmp instead, named after the build folder.
set(ZORVIK_TEST_TIMEOUT 900)
set(ZORVIK_TEST_TMPDIR "${CMAKE_BINARY_DIR}/test-tmp")
string(LENGTH "${ZORVIK_TEST_TMPDIR}/org.chromium.Chromium.XXXXXX/SingletonSocket" chromium_socket_length)
if(chromium_socket_length GREATER 107)
    string(SHA1 build_folder_hash "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${build_folder_hash}" 0 12 build_folder_hash)
    set(ZORVIK_TEST_TMPDIR "/tmp/zorvik-test-tmp-${build_folder_hash}")
    message(STATUS "The build folder's path is too long for Chromium's socket: the tests' TMPDIR is "
                   "${ZORVIK_TEST_TMPDIR}")
endif()
function(zorvik_test_defaults)
    foreach(test IN LISTS ARGN)
        set_tests_properties(${test} PROPERTIES TIMEOUT ${ZORVIK_TEST_TIMEOUT}
            ENVIRONMENT_MODIFICATION "TMPDIR=set:${ZORVIK_TEST_TMPDIR};ZORVIK_TEST_TIMEOUT=set:${ZORVIK_TEST_TIMEOUT}")
    endforeach()
endfunction()

# add_zorvik_library(name [STATIC|OBJECT] SOURCES a.cpp ... [PUBLIC_LIBS lib ...] [PRIVATE_LIBS lib ...]
#                    [DEFINITIONS NAME=value ...])
# A static library (or an object library with OBJECT) in C++23 with the project's warnings; its users include its
# headers from the source root ("engine/engine.h"). DEFINITIONS are private to the library.
function(add_zorvik_library name)
    cmake_parse_arguments(L "STATIC;OBJECT" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;DEFINITIONS" ${ARGN})
    set(kind STATIC)
    if(L_OBJECT)
        set(kind OBJECT)
    endif()
    add_library(${name} ${kind} ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_features(${name} PUBLIC cxx_std_23)
    if(L_PUBLIC_LIBS)
        target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS})
    endif()
    if(L_PRIVATE_LIBS)
        target_link_libraries(${name} PRIVATE ${L_PRIVATE_LIBS})
    endif()
    if(L_DEFINITIONS)
        target_compile_definitions(${name} PRIVATE ${L_DEFINITIONS})
    endif()
    zorvik_warnings(${name})
endfunction()

# add_test_program(name SOURCES a.cpp ... LIBS lib ... [INCLUDE_DIRS dir ...])
# A program that the tests need (a child to crash, a host to drive, or the test binary itself), built only with the
# tests and with the project's warnings. Like every program it lands in build/bin, where the tests look for it
# beside themselves.
function(add_test_program name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBS;INCLUDE_DIRS" ${ARGN})
    if(NOT ZORVIK_BUILD_TESTS)
        return()
    endif()
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    if(P_INCLUDE_DIRS)
        target_include_directories(${name} PRIVATE ${P_INCLUDE_DIRS})
    endif()
    zorvik_warnings(${name})
endfunction()

# add_unit_test(name SOURCES a.test.cpp ... LIBS lib ... [LABELS unit ...] [ENVIRONMENT K=V ...] [DEPENDS target ...])
# The test binary links the test-support library (tests/support/), whose main ends the process with _exit after
# flushing (an ONNX Runtime environment that tried the WebGPU provider must not be torn down).
function(add_unit_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT;DEPENDS" ${ARGN})
    if(NOT ZORVIK_BUILD_TESTS)
        return()
    endif()
    add_test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS} zorvik_test_support GTest::gtest GTest::gmock)
    if(T_DEPENDS)
        add_dependencies(${name} ${T_DEPENDS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    zorvik_test_defaults(${name})
    if(T_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
endfunction()

# add_window_test(name SCRIPT file.test.mjs|file.sh [ARGS arg ...] [ENVIRONMENT K=V ...])
# Drives a real window with WebKitWebDriver: the node test script runs under Xvfb and a private session bus, from
# tests/window (where the WebDriver client is installed); a shell script (.sh) runs the same way, with ARGS. Window
# tests share one lock: two `xvfb-run -a` started at the same moment can pick the same display number, so they never
# start together; each searches for a free display from 120 up. The tests' waits have no time limit of their own: the
# one time limit of every test is the backstop for a hang (a run takes under a minute alone and a few on a busy
# machine).
function(add_window_test name)
    cmake_parse_arguments(T "" "SCRIPT" "ARGS;ENVIRONMENT" ${ARGN})
    if(NOT ZORVIK_BUILD_TESTS)
        return()
    endif()
    find_program(ZORVIK_XVFB_RUN xvfb-run)
    find_program(ZORVIK_DBUS_RUN_SESSION dbus-run-session)
    find_program(ZORVIK_WEBDRIVER WebKitWebDriver)
    if(NOT (ZORVIK_XVFB_RUN AND ZORVIK_DBUS_RUN_SESSION AND ZORVIK_WEBDRIVER))
        message(WARNING "window test ${name} left out: xvfb-run, dbus-run-session or WebKitWebDriver is missing")
        return()
    endif()
    if(T_SCRIPT MATCHES "\\.sh$")
        set(runner sh ${T_SCRIPT} ${T_ARGS})
    else()
        set(runner ${ZORVIK_NODE} --test --test-reporter=spec ${T_SCRIPT})
    endif()
    add_test(NAME ${name}
             COMMAND ${ZORVIK_XVFB_RUN} -a -n 120 -s "-screen 0 1400x1000x24"
                     ${ZORVIK_DBUS_RUN_SESSION} -- ${runner}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/window)
    set_tests_properties(${name} PROPERTIES
        LABELS window RESOURCE_LOCK xvfb_display
        ENVIRONMENT "${T_ENVIRONMENT}")
    zorvik_test_defaults(${name})
endfunction()

# add_benchmark(name SOURCES a.cpp ... LIBS lib ... [DEPENDS target ...] [SMOKE_ARGS arg ...])
# A benchmark program (scripts/bench.sh runs it for real); ctest runs it once with SMOKE_ARGS as name_smoke (label
# bench) so that it is known to still run.
function(add_benchmark name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS;DEPENDS;SMOKE_ARGS" ${ARGN})
    if(NOT ZORVIK_BUILD_BENCH)
        return()
    endif()
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS})
    zorvik_warnings(${name})
    if(B_DEPENDS)
        add_dependencies(${name} ${B_DEPENDS})
    endif()
    if(ZORVIK_BUILD_TESTS)
        add_test(NAME ${name}_smoke COMMAND ${name} ${B_SMOKE_ARGS})
        set_tests_properties(${name}_smoke PROPERTIES LABELS bench)
        zorvik_test_defaults(${name}_smoke)
    endif()
endfunction()
