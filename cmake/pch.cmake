# Precompiled headers: the heavy outside headers (the standard library, fmt,
# nlohmann-json, gRPC with protobuf, libcurl; GoogleTest and GoogleMock for
# the tests) are compiled once per tree into one header image and reused by
# every target of that tree. Only outside headers go in, so each of our files
# is still compiled, warned about and checked as it is written.
#
# gcc uses an image only when the flags that matter match the target's; a
# mismatch is reported through -Winvalid-pch, an error under -Werror.

set(vbq_pch_common
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <expected> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <curl/curl.h>
  <grpcpp/grpcpp.h> <google/protobuf/message.h>)

pkg_check_modules(VBQ_PCH_CURL REQUIRED IMPORTED_TARGET libcurl)

# One image for our libraries, tools and benchmarks, one for the tests.
add_library(vbq_pch_src STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cc)
target_link_libraries(vbq_pch_src PRIVATE vbq_grpc fmt::fmt nlohmann_json::nlohmann_json PkgConfig::VBQ_PCH_CURL)
target_compile_options(vbq_pch_src PRIVATE ${VBQ_WARNINGS})
target_precompile_headers(vbq_pch_src PRIVATE ${vbq_pch_common})

if(VBQ_BUILD_TESTS)
  add_library(vbq_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cc)
  target_link_libraries(vbq_pch_test PRIVATE vbq_grpc fmt::fmt nlohmann_json::nlohmann_json PkgConfig::VBQ_PCH_CURL
    GTest::gmock GTest::gtest)
  target_compile_options(vbq_pch_test PRIVATE ${VBQ_WARNINGS} ${VBQ_TEST_FLAGS})
  target_precompile_headers(vbq_pch_test PRIVATE ${vbq_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Every C++ target below a folder reuses the image of its kind.
function(vbq_reuse_pch dir kind)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$"
       AND NOT t MATCHES "^vbq_pch_")
      get_target_property(skip ${t} VBQ_NO_PCH)
      if(NOT skip)
        target_precompile_headers(${t} REUSE_FROM vbq_pch_${kind})
        # gcc takes an image only where the macros it was made with are set alike.
        target_compile_definitions(${t} PRIVATE FMT_SHARED)
        if(kind STREQUAL "test")
          target_compile_definitions(${t} PRIVATE GTEST_HAS_PTHREAD=1)
        endif()
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    vbq_reuse_pch(${d} ${kind})
  endforeach()
endfunction()
