# imgpress_target_options(target)
# Applies the project's warning set and the sanitizers chosen with IMGPRESS_SANITIZE
# to one target. Third-party headers come in as SYSTEM includes through their
# imported targets, so only our own code is held to these warnings.
function(imgpress_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
  if(IMGPRESS_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${IMGPRESS_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${IMGPRESS_SANITIZE})
    if(IMGPRESS_SANITIZE STREQUAL "thread")
      # Asio brackets handler calls with fences, which ThreadSanitizer does
      # not model; GCC says so once per inlined call. A race they were
      # hiding would still be reported when the tests run.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endif()
endfunction()

# imgpress_library(name SOURCES ... DEPS ...)
# One static library per source folder, with an alias imgpress::<name>.
function(imgpress_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(imgpress_${name} STATIC ${ARG_SOURCES})
  add_library(imgpress::${name} ALIAS imgpress_${name})
  target_include_directories(imgpress_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(imgpress_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  imgpress_target_options(imgpress_${name})
endfunction()

# imgpress_test(name SOURCES ... DEPS ...)
# One GoogleTest binary, registered with CTest test by test.
function(imgpress_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  imgpress_target_options(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "IMGPRESS_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
