# Builds and runs examples/consumer against this tree as another project would, in a fresh WORK_DIR:
#   MODE=add_subdirectory  the consumer adds the source tree SOURCE_DIR;
#   MODE=find_package      the build BUILD_DIR is installed into a fresh prefix, which the consumer finds.
# Fails if the consumer's build compiles anything but the libraries the example links and the example
# itself, or writes series data, and (find_package) if the package installs a test-only header or
# misses a header that an installed one includes.
foreach(var MODE SOURCE_DIR BUILD_DIR WORK_DIR GENERATOR CXX JOBS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "consumer_test.cmake needs -D${var}=...")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer (${MODE}): ${what} failed (${rc})")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
if(MODE STREQUAL "add_subdirectory")
  set(where "-DQUILDRA_SOURCE_DIR=${SOURCE_DIR}")
  set(expected embed platform quildra velmora)
elseif(MODE STREQUAL "find_package")
  set(prefix "${WORK_DIR}/prefix")
  run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  # The installed headers hold none that only tests use, and every header they include is installed.
  set(include_dir "${prefix}/include")
  file(GLOB_RECURSE headers RELATIVE "${include_dir}" "${include_dir}/*.h")
  foreach(h IN LISTS headers)
    if(h MATCHES "(^|/)_test/|(^|/)test_[^/]*\\.h$|_test(util|ing)\\.h$|^platform/fault\\.h$")
      message(FATAL_ERROR "consumer (${MODE}): the package installs the test-only header ${h}")
    endif()
    file(STRINGS "${include_dir}/${h}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      if(NOT EXISTS "${include_dir}/${included}")
        message(FATAL_ERROR
                "consumer (${MODE}): the installed ${h} includes ${included}, which is not installed")
      endif()
    endforeach()
  endforeach()
  set(where "-DCMAKE_PREFIX_PATH=${prefix}")
  set(expected embed)
else()
  message(FATAL_ERROR "consumer_test.cmake: MODE is add_subdirectory or find_package, not ${MODE}")
endif()

run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/consumer" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "${where}")
run("build" "${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}")

# What was compiled: the targets whose object folders (CMakeFiles/<target>.dir) hold an object file.
file(GLOB_RECURSE objects "${build}/*.o")
set(compiled "")
foreach(o IN LISTS objects)
  if(o MATCHES "/CMakeFiles/([^/]+)\\.dir/")
    list(APPEND compiled "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES compiled)
list(SORT compiled)
if(NOT compiled STREQUAL expected)
  message(FATAL_ERROR "consumer (${MODE}): the build compiled [${compiled}], expected only [${expected}]")
endif()
file(GLOB_RECURSE data "${build}/*.series")
if(data)
  message(FATAL_ERROR "consumer (${MODE}): the build wrote series data: ${data}")
endif()

run("the example" "${build}/embed")
message(STATUS "consumer (${MODE}): built [${compiled}] and ran the example")
