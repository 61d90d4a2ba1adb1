# Fails when a C++ file of the tree is not laid out as `.clang-format` says with the reference clang-format (14),
# naming the files and the first lines that differ; the README promises that the whole tree is.
# usage: cmake -DCLANG_FORMAT=<clang-format 14> -DSOURCE_DIR=<project folder> -P check_format.cmake
cmake_minimum_required(VERSION 3.25)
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
    message(FATAL_ERROR "not laid out as clang-format lays them out (run clang-format -i on them):\n${differences}")
endif()
message(STATUS "ok: all ${count} C++ files are laid out as clang-format lays them out")
