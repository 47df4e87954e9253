# The one-way layering of the components, lowest first. A component may link only components of
# earlier groups: nothing links its own group or a later one, so no cycle can form and the
# components that know nothing of HTTP (everything before `http`) can never reach a server.
# A new component must be placed here before it builds.
set(CORVANA_LAYERS
  "os"                # what the runtime needs of the system
  "runtime"
  "platform"
  "config knowledge diarizer"
  "session nmt asr"
  "assets app"
  "http"              # the HTTP layer both servers stand on
  "pipeline viewer"
  "server")

# corvana_component(<name> [SOURCES a.cpp ...] DEPS runtime platform LIBS ZLIB::ZLIB)
#   builds the static library corvana_<name>; without SOURCES it takes every .cpp in the calling folder.
function(corvana_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    set(A_SOURCES ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cpp)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANA_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY CORVANA_DEPS_${name} ${A_DEPS})
  set_property(GLOBAL PROPERTY CORVANA_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  list(TRANSFORM A_DEPS PREPEND corvana_)
  add_library(corvana_${name} STATIC ${A_SOURCES})
  target_link_libraries(corvana_${name} PUBLIC corvana_boost ${A_DEPS} ${A_LIBS})
  target_precompile_headers(corvana_${name} REUSE_FROM corvana_pch)
endfunction()

# Fails the configuration when a component links one of its own layer group or of a later one, or
# is missing from CORVANA_LAYERS; and adds the build step that fails the build when a file includes a
# header of a component its own component does not link (cmake/check_includes.cmake). Called once,
# after every component is declared.
function(corvana_check_layering)
  set(rank 0)
  foreach(group IN LISTS CORVANA_LAYERS)
    string(REPLACE " " ";" members "${group}")
    foreach(m IN LISTS members)
      set(rank_${m} ${rank})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  get_property(components GLOBAL PROPERTY CORVANA_COMPONENTS)
  set(faults "")
  foreach(c IN LISTS components)
    if(NOT DEFINED rank_${c})
      string(APPEND faults "\n  component `${c}` has no place in CORVANA_LAYERS (cmake/corvana.cmake)")
      continue()
    endif()
    get_property(deps GLOBAL PROPERTY CORVANA_DEPS_${c})
    foreach(d IN LISTS deps)
      if(NOT DEFINED rank_${d})
        string(APPEND faults "\n  `${c}` links `${d}`, which has no place in CORVANA_LAYERS")
      elseif(NOT rank_${d} LESS rank_${c})
        string(APPEND faults "\n  `${c}` links `${d}`, which is not below it")
      endif()
    endforeach()
  endforeach()
  if(faults)
    message(FATAL_ERROR "Component links break the one-way layering:${faults}")
  endif()

  # What each component may include: its own folder and the folders of every component it links,
  # directly or through another. Folders that hold no component (main, the embedded web files) are
  # not checked, and includes of them are not either.
  set(config "")
  set(all_files "")
  foreach(c IN LISTS components)
    set(closure "")
    set(todo ${c})
    while(todo)
      list(POP_FRONT todo d)
      if(NOT d IN_LIST closure)
        list(APPEND closure ${d})
        get_property(more GLOBAL PROPERTY CORVANA_DEPS_${d})
        list(APPEND todo ${more})
      endif()
    endwhile()
    get_property(dir GLOBAL PROPERTY CORVANA_DIR_${c})
    get_filename_component(folder ${dir} NAME)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
    list(APPEND all_files ${files})
    string(APPEND config "set(folder_${folder} ${c})\nset(allowed_${c} ${closure})\n")
    string(APPEND config "list(APPEND components ${c})\nset(files_${c} \"${files}\")\n")
  endforeach()
  set(config_file ${CMAKE_BINARY_DIR}/layering/includes.cmake)
  file(WRITE ${config_file}.new "${config}")
  file(COPY_FILE ${config_file}.new ${config_file} ONLY_IF_DIFFERENT)
  set(stamp ${CMAKE_BINARY_DIR}/layering/includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${config_file} -DROOT=${CMAKE_SOURCE_DIR}/src
            -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${all_files} ${config_file} ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking that every include stays within the component's links")
  add_custom_target(corvana_include_layering ALL DEPENDS ${stamp})
endfunction()
# corvana_test(<name> SOURCES x_test.cpp DEPS runtime [LIBS ...] [LABELS ...] [TIMEOUT s]
#              [NETWORK_NAMESPACE])
#   one GoogleTest executable registered with CTest as a single test. NETWORK_NAMESPACE runs it in a
#   network namespace of its own (tests/support/in_netns.sh, needs root): a suite that binds the
#   program's fixed ports must, so that it neither meets nor disturbs whatever else holds them.
function(corvana_test name)
  cmake_parse_arguments(A "NETWORK_NAMESPACE" "TIMEOUT" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  list(TRANSFORM A_DEPS PREPEND corvana_)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM corvana_test_pch)
  if(A_NETWORK_NAMESPACE)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/in_netns.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "CORVANA_BUILD_DIR=${CMAKE_BINARY_DIR};CORVANA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# corvana_tests_from_folder(DEPS ... [LIBS ...] [EXCLUDE x_test.cpp ...])
#   every *_test.cpp in the calling folder, but those excluded, becomes its own test executable.
function(corvana_tests_from_folder)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(file ${t} NAME)
    if(file IN_LIST A_EXCLUDE)
      continue()
    endif()
    get_filename_component(n ${t} NAME_WE)
    corvana_test(${n} SOURCES ${t} DEPS ${A_DEPS} LIBS ${A_LIBS})
  endforeach()
endfunction()
