# velmora: the metrics library. Stands alone on platform.

# The exposition data model, compiled with the system's protobuf compiler into
# ${CMAKE_CURRENT_BINARY_DIR}/velmora/exposition/metrics.pb.{h,cc}; the header is installed with the others.
set(VELMORA_PROTO "${CMAKE_CURRENT_SOURCE_DIR}/velmora/exposition/metrics.proto")
set(VELMORA_PROTO_OUT "${CMAKE_CURRENT_BINARY_DIR}/velmora/exposition")
add_custom_command(
  OUTPUT "${VELMORA_PROTO_OUT}/metrics.pb.h" "${VELMORA_PROTO_OUT}/metrics.pb.cc"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${VELMORA_PROTO_OUT}"
  COMMAND protobuf::protoc --cpp_out "${CMAKE_CURRENT_BINARY_DIR}" -I "${CMAKE_CURRENT_SOURCE_DIR}"
          "${VELMORA_PROTO}"
  DEPENDS "${VELMORA_PROTO}" protobuf::protoc
  COMMENT "Compiling velmora/exposition/metrics.proto"
  VERBATIM)

quildra_sources(VELMORA_SRCS velmora velmora/exposition common/model kernstat)
quildra_library(velmora ${VELMORA_SRCS} "${VELMORA_PROTO_OUT}/metrics.pb.cc")
target_include_directories(velmora PUBLIC "$<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}>")
target_link_libraries(velmora PUBLIC platform protobuf::libprotobuf nlohmann_json::nlohmann_json)
quildra_unittests(velmora_unittest velmora velmora velmora/exposition common/model kernstat)
quildra_benches(velmora_bench velmora velmora)
