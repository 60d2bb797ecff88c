# Helpers shared by every module's CMakeLists.

# Warnings for our own code only; third-party headers are included as system headers.
function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wnull-dereference -Wimplicit-fallthrough)
  if(VANTREL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vantrel_module(<name> SOURCES ... DEPS ...): a static library vantrel_<name> rooted at src/.
function(vantrel_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vantrel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vantrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vantrel_${name} PUBLIC ${ARG_DEPS})
  vantrel_warnings(vantrel_${name})
endfunction()

# vantrel_test(<name> SOURCES ... DEPS ...): a GoogleTest program whose cases CTest runs one by one.
function(vantrel_test name)
  if(NOT VANTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vantrel_warnings(${name})
  # Test names stay as written: a parameter's printed value may hold raw bytes.
  # Under Wine (the windows preset) a program's first start may also start Wine's services.
  if(WIN32)
    set(discovery_timeout 120)
  else()
    set(discovery_timeout 30)
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES TIMEOUT 120)
endfunction()
