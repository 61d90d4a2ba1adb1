# ONNX Runtime 1.24.2 comes as a prebuilt shared library inside the npm package onnxruntime-node (installed
# by scripts/setup.sh from the committed lock file). The package has no headers: engine/ declares the C API
# subset it calls. The library is copied next to every binary, which find it through RUNPATH $ORIGIN.
set(_ort_lib "${ZORVIK_ORT_PACKAGE}/bin/napi-v6/linux/x64/libonnxruntime.so.1")
if(NOT EXISTS "${_ort_lib}")
    message(FATAL_ERROR "ONNX Runtime library not found at ${_ort_lib}; run scripts/setup.sh first")
endif()
set(ZORVIK_ORT_LIBRARY "${CMAKE_BINARY_DIR}/bin/libonnxruntime.so.1")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
configure_file("${_ort_lib}" "${ZORVIK_ORT_LIBRARY}" COPYONLY)

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION "${ZORVIK_ORT_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1")
