# Project helpers: libraries, their headers, test executables and benchmarks.
#
# Libraries are static archives linked whole, so that self-registering objects (command-line
# options, the game factory) survive linking even when nothing refers to them by name.
#
# Include paths follow the layers: a target sees the headers of the libraries it links (their
# PUBLIC headers) and its own private ones, nothing else. Headers keep their spellings
# ("qo/json.h", "tesk/rasren_private/rasren_scene.h"): each library's headers are linked into a
# folder of the build tree under the prefix they are included by, and that folder, not the
# source tree, is the include path. So engine/ on a path would open every layer and private
# folder at once; a header folder opens only the files put there.

# vorn_headers(target PUBLIC|PRIVATE|INTERFACE prefix folder [FILES names...])
# Makes "<prefix>/<name>" include the header <name> of folder, for target (PUBLIC, PRIVATE or
# INTERFACE as in target_include_directories). Without FILES, every *.h directly in folder.
function(vorn_headers target scope prefix folder)
  cmake_parse_arguments(A "" "" "FILES" ${ARGN})
  if(scope STREQUAL "PRIVATE")
    set(root ${PROJECT_BINARY_DIR}/include/${target}.private)
  else()
    set(root ${PROJECT_BINARY_DIR}/include/${target})
  endif()
  # A configure run starts each header folder afresh, so a removed header is gone from it too.
  get_property(made GLOBAL PROPERTY VORN_HEADER_ROOTS)
  if(NOT root IN_LIST made)
    file(REMOVE_RECURSE ${root})
    set_property(GLOBAL APPEND PROPERTY VORN_HEADER_ROOTS ${root})
    target_include_directories(${target} ${scope} ${root})
  endif()
  set(names ${A_FILES})
  if(NOT names)
    file(GLOB names CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
  endif()
  file(MAKE_DIRECTORY ${root}/${prefix})
  foreach(n ${names})
    if(NOT EXISTS ${folder}/${n})
      message(FATAL_ERROR "vorn_headers(${target}): no header ${folder}/${n}")
    endif()
    file(CREATE_LINK ${folder}/${n} ${root}/${prefix}/${n} SYMBOLIC)
  endforeach()
endfunction()

# vorn_library(name [SOURCES ...] [GLOB dir...] [HEADERS prefix] [DEPS internal-libs...]
#              [LIBS external-libs...] [INCLUDES dirs...])
# Without SOURCES, every *.cpp/*.c directly in the current folder (and the GLOB folders) is a source.
# HEADERS: the *.h of the current folder are the library's public headers, included as
# "<prefix>/<name>.h". INCLUDES: folders that are public include paths as they stand.
function(vorn_library name)
  cmake_parse_arguments(A "" "HEADERS" "SOURCES;GLOB;DEPS;LIBS;INCLUDES" ${ARGN})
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
  if(A_HEADERS)
    vorn_headers(${name} PUBLIC ${A_HEADERS} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  foreach(d ${A_DEPS})
    target_link_libraries(${name} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${d}>")
  endforeach()
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

# Test executables include the test folders' own headers as "tests/<folder>/<name>.h"; nothing
# else of the tree is on their paths but what the libraries they link make public.
function(vorn_test_headers target)
  if(NOT TARGET vorn_test_headers)
    add_library(vorn_test_headers INTERFACE)
    set(root ${PROJECT_BINARY_DIR}/include/vorn_test_headers)
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/tests ${root}/tests SYMBOLIC)
    target_include_directories(vorn_test_headers INTERFACE ${root})
  endif()
  target_link_libraries(${target} PRIVATE vorn_test_headers)
endfunction()

# vorn_tests(name DIR dir [DEPS libs...] [LIBS external...] [SOURCES extra...] [TSAN]
#            [RESOURCE_LOCK name] [LABEL label])
# One GoogleTest executable from every *_test.cpp in DIR; each test case becomes a CTest test.
# DEPS names only the top libraries: each brings its own, and a library named before one that
# depends on it would be linked twice, whole (duplicate symbols). LIBS also takes header-only
# targets such as tesk_renderer_private. TSAN marks the executable for the ThreadSanitizer run
# (concurrent code). LABEL replaces the label "unit" (e.g. "browser": tests that need a real
# browser; ctest -LE browser leaves them out).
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
  vorn_test_headers(${name})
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
  # Benchmarks measure pieces from anywhere: the tests' fixtures and the tools' sources (by their
  # paths in the tree) and the renderer's private objects.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tesk_renderer_private)
endfunction()

# vorn_forbid_links(target libs...): configuring fails when target links any of libs, directly or
# through its dependencies (checked once every target is known, by vorn_finish).
function(vorn_forbid_links target)
  set_property(GLOBAL APPEND PROPERTY VORN_FORBID_TARGETS ${target})
  set_property(GLOBAL PROPERTY VORN_FORBID_${target} ${ARGN})
endfunction()

# vorn_no_opengl(target): target links neither OpenGL nor EGL nor the renderer over them.
function(vorn_no_opengl target)
  vorn_forbid_links(${target} tesk_renderer OpenGL::OpenGL OpenGL::EGL OpenGL::GL OpenGL::GLX)
endfunction()

# vorn_link_closure(var target): every library target links, directly or not.
function(vorn_link_closure var target)
  set(seen)
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo)
  endif()
  while(todo)
    list(POP_FRONT todo t)
    # $<LINK_LIBRARY:WHOLE_ARCHIVE,x> and $<LINK_ONLY:x> name x.
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Za-z_]+,(.*)>$" "\\1" t "${t}")
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(TARGET ${t})
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
  endwhile()
  set(${var} ${seen} PARENT_SCOPE)
endfunction()

# Aggregate targets: 'vorn_tsan_tests' builds only what the ThreadSanitizer run needs. In the
# AddressSanitizer build every program also gets the runtime options of asan_default_options.cpp.
function(vorn_finish)
  get_property(checked GLOBAL PROPERTY VORN_FORBID_TARGETS)
  foreach(t ${checked})
    get_property(forbidden GLOBAL PROPERTY VORN_FORBID_${t})
    vorn_link_closure(linked ${t})
    foreach(f ${forbidden})
      if(f IN_LIST linked)
        message(FATAL_ERROR "${t} must not link ${f}, yet its dependencies bring it")
      endif()
    endforeach()
  endforeach()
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
  if(VORN_SANITIZE STREQUAL "address")
    vorn_executables(programs ${PROJECT_SOURCE_DIR})
    foreach(p ${programs})
      target_sources(${p} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/asan_default_options.cpp)
    endforeach()
  endif()
endfunction()

# vorn_executables(var dir): every executable target defined in dir and the folders below it.
function(vorn_executables var dir)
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
    vorn_executables(more ${d})
    list(APPEND found ${more})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
