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
