# Checks the clip sets that clipsynth renders during the build.
find_package(GTest REQUIRED)
if(NOT TARGET PkgConfig::SNDFILE)
    pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
endif()

add_executable(clipsets_test ${CMAKE_CURRENT_LIST_DIR}/clipsets_test.cpp)
# The test kit reads the clips as every test reads sound files.
target_link_libraries(clipsets_test PRIVATE test_support clipanalysis GTest::gtest_main
    PkgConfig::SNDFILE)
target_compile_features(clipsets_test PRIVATE cxx_std_20)
target_compile_options(clipsets_test PRIVATE -Wall -Wextra)
target_compile_definitions(clipsets_test PRIVATE
    CLIPS_DIR="${CMAKE_BINARY_DIR}/clips"
    CLIPSYNTH_BIN="$<TARGET_FILE:clipsynth>")
add_dependencies(clipsets_test clipsets)
add_test(NAME clipsets_test COMMAND clipsets_test)

# Could a classifier tell the sets from recordings of real switches? Debian's
# own interpreter, isolated from the user's site packages, with Debian's
# numpy, scipy and scikit-learn; the test skips (77) without them.
find_program(SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(SYSTEM_PYTHON3)
    add_test(NAME realism_gate
        COMMAND ${SYSTEM_PYTHON3} -I ${CMAKE_CURRENT_LIST_DIR}/realism/gate_test.py
            ${CMAKE_BINARY_DIR}/clips)
    set_tests_properties(realism_gate PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 PROCESSORS 4)
endif()
