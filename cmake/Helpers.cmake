# rpa_library(NAME SOURCES ... DEPS ...): one library per subsystem folder.
function(rpa_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# rpa_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary
# registered with ctest, test by test.
function(rpa_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Shells started by tests get a home of their own, so that no login
  # script of the machine's user runs in them.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-home)
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  target_compile_definitions(${name} PRIVATE RPA_BUILD_DIR="${CMAKE_BINARY_DIR}" RPA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# rpa_executables(DIR VAR): sets VAR to the executables defined in DIR and
# below.
function(rpa_executables dir var)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    rpa_executables(${d} below)
    list(APPEND found ${below})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
