# Helpers every package folder uses:
#   calvimere_package(NAME <pkg> [SUBFOLDERS] [DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...] [EXCLUDE <files>])
#     builds every *.cpp of the folder except *_test.cpp and main.cpp into the library calvimere_<pkg>, and, when tests
#     are on, every *_test.cpp into the test program calvimere_<pkg>_tests; files named in EXCLUDE go into neither.
#     With SUBFOLDERS the files of its sub-folders as well (EXCLUDE names them by their path in the folder).
#   calvimere_matching_tests(<var>) keeps in the list <var> only the test files whose text matches
#     CALVIMERE_TESTS_MATCHING (a build that runs only some tests compiles only theirs).
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# Much of a file's compile time is spent reading the same standard, JSON and test-framework headers; a library or test
# program with enough files reads them once into a precompiled header instead (making one costs about what it saves in
# eight library files or four test files).
option(CALVIMERE_PCH "Precompile the common headers of the larger libraries and test programs" ON)
set(CALVIMERE_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <nlohmann/json.hpp>)
set(CALVIMERE_PCH_TEST_HEADERS ${CALVIMERE_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
if(CALVIMERE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Lets ccache hash the preprocessed text of a file that uses the precompiled header.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

function(calvimere_precompile target files least)
  list(LENGTH files n)
  if(CALVIMERE_PCH AND n GREATER_EQUAL least)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

function(calvimere_matching_tests var)
  if(NOT CALVIMERE_TESTS_MATCHING)
    return()
  endif()
  set(kept "")
  foreach(t IN LISTS ${var})
    file(STRINGS ${t} hit REGEX "${CALVIMERE_TESTS_MATCHING}" LIMIT_COUNT 1)
    if(hit)
      list(APPEND kept ${t})
    endif()
  endforeach()
  # A test file that starts or stops matching changes the selection.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${${var}})
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

function(calvimere_package)
  cmake_parse_arguments(P "SUBFOLDERS" "NAME" "DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  set(glob GLOB)
  if(P_SUBFOLDERS)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(${glob} tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  foreach(ex IN LISTS P_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  calvimere_matching_tests(tests)
  set(lib calvimere_${P_NAME})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_DEPS} calvimere_build_settings Threads::Threads)
    calvimere_precompile(${lib} "${srcs}" 8 ${CALVIMERE_PCH_HEADERS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS} calvimere_build_settings Threads::Threads)
  endif()
  if(CALVIMERE_TESTS AND tests)
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock_main)
    calvimere_precompile(${lib}_tests "${tests}" 4 ${CALVIMERE_PCH_TEST_HEADERS})
    gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${P_NAME};${P_TEST_LABELS}")
  endif()
endfunction()
