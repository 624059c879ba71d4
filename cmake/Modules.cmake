# Helpers shared by every module's CMakeLists.txt.

# GCC 12 misreports the frame allocator of Asio coroutines as mismatched.
set(SIGNALING_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-mismatched-new-delete)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Shared state behind a mutex carries clang's thread-safety annotations.
  list(APPEND SIGNALING_WARNINGS -Wthread-safety)
endif()

set(SIGNALING_SANITIZER_FLAGS "")
if(SIGNALING_SANITIZE AND SIGNALING_TSAN)
  message(FATAL_ERROR "SIGNALING_SANITIZE and SIGNALING_TSAN cannot be combined")
endif()
if(SIGNALING_SANITIZE)
  set(SIGNALING_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(SIGNALING_TSAN)
  set(SIGNALING_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(SIGNALING_SANITIZER_FLAGS)
  add_compile_options(${SIGNALING_SANITIZER_FLAGS})
  add_link_options(${SIGNALING_SANITIZER_FLAGS})
endif()
# Debug and sanitizer builds check that owned state is touched only on its
# owner loop (ASSERT_OWNER).
if(SIGNALING_SANITIZER_FLAGS OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(SIGNALING_CHECK_OWNER=1)
endif()

# signaling_library(<name> SOURCES ... DEPS ...)
# Builds the static library signaling_<name> whose include root is the
# project root, so that headers are included as "module/header.h".
function(signaling_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(signaling_${name} STATIC ${ARG_SOURCES})
  target_include_directories(signaling_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(signaling_${name} PRIVATE ${SIGNALING_WARNINGS})
  target_link_libraries(signaling_${name} PUBLIC ${ARG_DEPS})
endfunction()

# signaling_test(<name> SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest program registered as one test.
function(signaling_test name)
  if(NOT SIGNALING_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${SIGNALING_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# signaling_benchmark(<name> SOURCES ... DEPS ...)
function(signaling_benchmark name)
  if(NOT SIGNALING_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
