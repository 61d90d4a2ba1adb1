# Fails when a C++ file of the tree is not laid out as `.clang-format` says with the reference clang-format (19),
# naming the files and the first lines that differ; the README promises that the whole tree is. Fails too when the
# reference is missing or is another version, which lays out some things differently.
# usage: cmake -DCLANG_FORMAT=<clang-format 19> -DSOURCE_DIR=<project folder> -P check_format.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT CLANG_FORMAT OR NOT EXISTS "${CLANG_FORMAT}")
    message(FATAL_ERROR "clang-format-19 is missing (scripts/setup.sh installs it: apt-get install clang-format-19)")
endif()
execute_process(COMMAND "${CLANG_FORMAT}" --version OUTPUT_VARIABLE version RESULT_VARIABLE version_status)
if(NOT version_status EQUAL 0 OR NOT version MATCHES "version 19\\.")
    message(FATAL_ERROR "${CLANG_FORMAT} is not clang-format 19: ${version}")
endif()
set(files)
foreach(dir app app-config bench cmake desktop engine support telemetry tests tools web)
    file(GLOB_RECURSE found "${SOURCE_DIR}/${dir}/*.cpp" "${SOURCE_DIR}/${dir}/*.h")
    list(FILTER found EXCLUDE REGEX "/node_modules/")
    list(APPEND files ${found})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "no C++ files found under ${SOURCE_DIR}")
endif()
execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${files}
                RESULT_VARIABLE status ERROR_VARIABLE differences)
if(NOT status EQUAL 0)
    message(FATAL_ERROR
            "not laid out as clang-format 19 lays them out (run clang-format-19 -i on them):\n${differences}")
endif()
message(STATUS "ok: all ${count} C++ files are laid out as clang-format 19 lays them out")
