# Series data files for the scenarios and benchmarks, written into ${PROJECT_BINARY_DIR}/testdata by our
# own deterministic generator. A file is written when it is missing or the generator has changed.

add_executable(gen_series "${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_series.cc")
target_compile_features(gen_series PRIVATE cxx_std_23)
# A build tool, not code under test: built optimised and without the sanitizers of the tree, so that
# every build tree writes its files in seconds.
set_property(TARGET gen_series PROPERTY COMPILE_OPTIONS -O2 -Wall -Wextra)
set_property(TARGET gen_series PROPERTY LINK_OPTIONS "")

set(QUILDRA_TESTDATA_DIR "${PROJECT_BINARY_DIR}/testdata")
set(QUILDRA_TESTDATA_FILES "")
foreach(kind IN ITEMS 20k 1m all)
  set(out "${QUILDRA_TESTDATA_DIR}/${kind}.series")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${QUILDRA_TESTDATA_DIR}"
    COMMAND gen_series ${kind} "${out}"
    DEPENDS gen_series
    COMMENT "Generating testdata/${kind}.series"
    VERBATIM)
  list(APPEND QUILDRA_TESTDATA_FILES "${out}")
endforeach()
add_custom_target(testdata ALL DEPENDS ${QUILDRA_TESTDATA_FILES})
