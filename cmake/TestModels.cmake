# Stand-in networks for the tests (tools/make_test_models.py, run with Debian's python3-onnx): the target
# zorvik_test_models writes them into ${ZORVIK_TEST_MODELS_DIR}/<variant>/ (variants listed in the script).
# Included from engine/ and tools/; the first inclusion defines the target.
if(TARGET zorvik_test_models)
    return()
endif()
set(ZORVIK_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models" CACHE INTERNAL "Folder of the stand-in model variants")
set(_script "${CMAKE_SOURCE_DIR}/tools/make_test_models.py")
set(_stamp "${ZORVIK_TEST_MODELS_DIR}/.stamp")
add_custom_command(
    OUTPUT "${_stamp}"
    COMMAND "${ZORVIK_PYTHON}" "${_script}" "${ZORVIK_TEST_MODELS_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${_stamp}"
    DEPENDS "${_script}"
    COMMENT "Writing the stand-in networks"
    VERBATIM)
add_custom_target(zorvik_test_models ALL DEPENDS "${_stamp}")
