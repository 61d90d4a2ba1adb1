# Shared build helpers: the warning set every target gets, and one-line unit tests.

function(zorvik_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wmissing-declarations>
        $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
    if(ZORVIK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# add_unit_test(name SOURCES a.test.cpp ... LIBS lib ... [LABELS unit ...] [ENVIRONMENT K=V ...] [TIMEOUT s])
# The test binary links the test-support library (tests/support/), whose main which ends the process with _exit after flushing (an
# ONNX Runtime environment that tried the WebGPU provider must not be torn down).
function(add_unit_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;DEPENDS" ${ARGN})
    if(NOT ZORVIK_BUILD_TESTS)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} zorvik_test_support GTest::gtest GTest::gmock)
    zorvik_warnings(${name})
    if(T_DEPENDS)
        add_dependencies(${name} ${T_DEPENDS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
endfunction()

# add_window_test(name SCRIPT file.test.mjs [TIMEOUT s] [ENVIRONMENT K=V ...])
# Drives a real window with WebKitWebDriver: the node test script runs under Xvfb and a private session bus, from
# tests/window (where the WebDriver client is installed). Window tests share one lock: two `xvfb-run -a` started
# at the same moment can pick the same display number, so they never start together; each searches for a free
# display from 120 up.
function(add_window_test name)
    cmake_parse_arguments(T "" "SCRIPT;TIMEOUT" "ENVIRONMENT" ${ARGN})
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
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 240)
    endif()
    add_test(NAME ${name}
             COMMAND ${ZORVIK_XVFB_RUN} -a -n 120 -s "-screen 0 1400x1000x24"
                     ${ZORVIK_DBUS_RUN_SESSION} --
                     ${ZORVIK_NODE} --test --test-reporter=spec ${T_SCRIPT}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/window)
    set_tests_properties(${name} PROPERTIES
        LABELS window TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK xvfb_display
        ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
