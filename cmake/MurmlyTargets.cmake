# Shared helpers for Murmly's targets: one static library per source folder,
# one test executable per test folder, the same warnings and sanitizers everywhere.

function(murmly_apply_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual
                                           -Wnull-dereference -Wimplicit-fallthrough)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 reports overlapping copies inside std::string at -O3 that cannot happen (GCC bug 105651).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(MURMLY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(MURMLY_SANITIZE)
  add_compile_options(-fsanitize=${MURMLY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${MURMLY_SANITIZE})
endif()

# murmly_library(<name> [DIR <dir>] [DEPS <targets...>] [PUBLIC_DEPS <targets...>])
# Builds every .cpp directly in DIR (default: the current folder) into a static library.
# Include paths are rooted at src/, so headers are included as "support/Task.h".
function(murmly_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${ARG_DIR}/*.h)
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
    murmly_apply_options(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  endif()
endfunction()

# murmly_tests(<name> LABEL <label> DEPS <targets...>)
# Builds every *Test.cpp in the current folder into one GoogleTest executable whose tests carry
# one ctest label (unit, concurrency or model). One label only: the discovered tests' properties
# travel on a command line that keeps just the first element of a list.
function(murmly_tests name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${support})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} murmly_testsupport GTest::gmock GTest::gtest_main)
  murmly_apply_options(${name})
  # Parameter values are not printed into test names: a struct prints as its raw bytes; tables
  # name their cases (testsupport/CaseName.h) or keep the index.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    # Tests that open windows draw offscreen, so a plain ctest needs no display (tests that need
    # one start their own desktop).
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT QT_QPA_PLATFORM=offscreen
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
