# The installed package quildra: quildra::quildra (the engine), quildra::velmora (the metrics library),
# quildra::platform and quildra::textparse, static, with what they link found again here.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(PkgConfig)
find_dependency(nlohmann_json 3)
find_dependency(Protobuf)
find_dependency(absl)

# xxHash and ISA-L come through pkg-config, under the target names the libraries were linked with.
pkg_check_modules(XXHASH QUIET IMPORTED_TARGET libxxhash)
pkg_check_modules(ISAL QUIET IMPORTED_TARGET libisal)
if(NOT XXHASH_FOUND OR NOT ISAL_FOUND)
  set(quildra_FOUND FALSE)
  set(quildra_NOT_FOUND_MESSAGE "quildra needs the pkg-config modules libxxhash and libisal")
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/quildraTargets.cmake")
