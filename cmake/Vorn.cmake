# Project helpers: libraries, test executables and benchmarks.
#
# Libraries are static archives linked whole, so that self-registering objects (command-line
# options, the game factory) survive linking even when nothing refers to them by name.

# vorn_library(name [SOURCES ...] [GLOB dir...] [DEPS internal-libs...] [LIBS external-libs...])
# Without SOURCES, every *.cpp/*.c directly in the current folder (and the GLOB folders) is a source.
function(vorn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;GLOB;DEPS;LIBS;INCLUDES" ${ARGN})
  set(srcs ${A_SOURCES})
  if(NOT srcs)
    file(GLOB srcs CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(g ${A_GLOB})
      file(GLOB more CONFIGURE_DEPENDS ${g}/*.cpp ${g}/*.c)
      list(APPEND srcs ${more})
    endforeach()
  endif()
  if(NOT srcs)
    # A folder that has no sources yet still gives a linkable library.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine ${A_INCLUDES})
  foreach(d ${A_DEPS})
    target_link_libraries(${name} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${d}>")
  endforeach()
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

# vorn_tests(name DIR dir [DEPS libs...] [LIBS external...] [SOURCES extra...] [TSAN]
#            [RESOURCE_LOCK name] [LABEL label])
# One GoogleTest executable from every *_test.cpp in DIR; each test case becomes a CTest test.
# TSAN marks the executable for the ThreadSanitizer run (concurrent code). LABEL replaces the
# label "unit" (e.g. "browser": tests that need a real browser; ctest -LE browser leaves them out).
function(vorn_tests name)
  cmake_parse_arguments(A "TSAN" "DIR;RESOURCE_LOCK;LABEL" "DEPS;LIBS;SOURCES" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${A_SOURCES})
  foreach(d ${A_DEPS})
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${d}>")
  endforeach()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine)
  target_compile_definitions(${name} PRIVATE VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # One label only: a list value does not survive the discovery script.
  set(labels unit)
  if(A_LABEL)
    set(labels ${A_LABEL})
  endif()
  if(A_TSAN)
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY VORN_TSAN_TESTS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VORN_ALL_TESTS ${name})
  # RESOURCE_LOCK: tests that share something global run one at a time.
  set(lock)
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT 300 ${lock})
endfunction()

# vorn_benchmark(name SOURCES ... DEPS ...): a Google Benchmark executable, never run by the tests.
function(vorn_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT VORN_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  foreach(d ${A_DEPS})
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${d}>")
  endforeach()
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# Aggregate targets: 'vorn_tsan_tests' builds only what the ThreadSanitizer run needs.
function(vorn_finish)
  get_property(tsan GLOBAL PROPERTY VORN_TSAN_TESTS)
  add_custom_target(vorn_tsan_tests)
  if(tsan)
    add_dependencies(vorn_tsan_tests ${tsan})
  endif()
  get_property(all GLOBAL PROPERTY VORN_ALL_TESTS)
  add_custom_target(vorn_tests)
  if(all)
    add_dependencies(vorn_tests ${all})
  endif()
  # Tests start the tools' programs as child processes.
  get_property(tools GLOBAL PROPERTY VORN_TOOL_PROGRAMS)
  if(tools)
    add_dependencies(vorn_tests ${tools})
    add_dependencies(vorn_tsan_tests ${tools})
  endif()
endfunction()
