# kvora_add_library(name [SHARED] SOURCES ... [LIBS ...]): one library target per folder, as
# kvora::name; static unless SHARED.
function(kvora_add_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(kvora_${name} SHARED ${ARG_SOURCES})
  else()
    add_library(kvora_${name} STATIC ${ARG_SOURCES})
  endif()
  add_library(kvora::${name} ALIAS kvora_${name})
  set_target_properties(kvora_${name} PROPERTIES EXPORT_NAME ${name})
  target_include_directories(kvora_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include/kvora>)
  if(ARG_LIBS)
    target_link_libraries(kvora_${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# kvora_add_test(name [SERIAL] SOURCES ... [LIBS ...]): a GoogleTest program, its cases registered with ctest.
# SERIAL: its cases measure timing, so ctest runs them with nothing else beside them.
function(kvora_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${name}_test.cpp)
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    KVORA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1" RUN_SERIAL ${serial})
endfunction()

# kvora_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target with KVORA_FUZZ and clang;
# otherwise a replay program that ctest runs over fuzz/corpus/<name>.
function(kvora_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_fuzzer ${ARG_SOURCES})
  target_link_libraries(${name}_fuzzer PRIVATE ${ARG_LIBS})
  if(KVORA_FUZZ)
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz_replay_${name}
      COMMAND ${name}_fuzzer ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
endfunction()

# kvora_add_bench(name SOURCES ... LIBS ...): a Google Benchmark program.
function(kvora_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_compile_definitions(${name}_bench PRIVATE
    KVORA_BENCH_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
endfunction()

# kvora::version: the header every program's --version reads, made from project()'s version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvora_version.hpp.in
  ${PROJECT_BINARY_DIR}/generated/kvora_version.hpp @ONLY)
add_library(kvora_version INTERFACE)
add_library(kvora::version ALIAS kvora_version)
target_include_directories(kvora_version INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)


# kvora_read_assets(file ...): reads each file of the folder's assets/ into kvora_asset_<id>
# (<id> its name as a C identifier) for configure_file to embed as a raw string, and makes
# CMake configure again when one changes.
function(kvora_read_assets)
  foreach(asset ${ARGN})
    string(MAKE_C_IDENTIFIER ${asset} id)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/assets/${asset} content)
    if(content MATCHES "\\)kvora_asset")
      message(FATAL_ERROR "assets/${asset} holds the raw-string delimiter")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/assets/${asset})
    set(kvora_asset_${id} "${content}" PARENT_SCOPE)
  endforeach()
endfunction()
