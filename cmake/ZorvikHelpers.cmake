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
# The test binary links the project's test main, which ends the process with _exit after flushing (an
# ONNX Runtime environment that tried the WebGPU provider must not be torn down).
function(add_unit_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;DEPENDS" ${ARGN})
    if(NOT ZORVIK_BUILD_TESTS)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} zorvik_test_main GTest::gtest GTest::gmock)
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
