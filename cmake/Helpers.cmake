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

# rpa_carry_suppressions(RUNTIME FILE [CODE]): compiles the suppression list
# cmake/FILE into every executable of the project as the sanitizer runtime's
# __RUNTIME_default_suppressions hook (CODE: more of the same kind, such as
# an options hook), so that ctest, the programs tests start and a hand run
# check against the same list without *SAN_OPTIONS. Call it once every
# executable is defined.
function(rpa_carry_suppressions runtime file)
  file(READ ${CMAKE_SOURCE_DIR}/cmake/${file} RPA_SUPPRESSIONS)
  set(gen ${CMAKE_BINARY_DIR}/${runtime}_suppressions.cc)
  file(CONFIGURE OUTPUT ${gen} CONTENT
    "extern \"C\" const char* __${runtime}_default_suppressions() {\n  return R\"supp(@RPA_SUPPRESSIONS@)supp\";\n}\n${ARGN}"
    @ONLY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/${file})
  rpa_executables(${CMAKE_SOURCE_DIR} executables)
  foreach(t ${executables})
    target_sources(${t} PRIVATE ${gen})
  endforeach()
endfunction()
