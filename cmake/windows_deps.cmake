# The libraries of the Windows build. Boost and nlohmann/json are header-only here: their headers
# are taken from the build machine through a folder that holds nothing else, because adding the
# machine's /usr/include would pull glibc's headers in front of mingw-w64's. zlib is Debian's
# mingw-w64 build (libz-mingw-w64-dev); bzip2 and the QR encoder are built from third_party/;
# GoogleTest from Debian's sources (/usr/src/googletest).

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})

# The static library, so the program needs no zlib1.dll.
find_library(CORVANA_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(CORVANA_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${CORVANA_ZLIB_STATIC}
                                            INTERFACE_INCLUDE_DIRECTORIES ${CORVANA_ZLIB_INCLUDE})

add_subdirectory(${CMAKE_SOURCE_DIR}/third_party/bzip2 ${CMAKE_BINARY_DIR}/third_party/bzip2)
add_subdirectory(${CMAKE_SOURCE_DIR}/third_party/qrcodegen ${CMAKE_BINARY_DIR}/third_party/qrcodegen)

# windows.h without its min/max macros and the rarely used parts, wherever it is included.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

if(CORVANA_TESTS)
  set(gtest_src /usr/src/googletest)
  if(NOT EXISTS ${gtest_src}/googletest/src/gtest-all.cc)
    message(FATAL_ERROR "${gtest_src} is missing: run scripts/setup.sh --test")
  endif()
  add_library(corvana_gtest STATIC ${gtest_src}/googletest/src/gtest-all.cc ${gtest_src}/googlemock/src/gmock-all.cc)
  target_include_directories(corvana_gtest SYSTEM PUBLIC ${gtest_src}/googletest/include ${gtest_src}/googlemock/include)
  target_include_directories(corvana_gtest PRIVATE ${gtest_src}/googletest ${gtest_src}/googlemock)
  target_link_libraries(corvana_gtest PUBLIC Threads::Threads)
  add_library(corvana_gtest_main STATIC ${gtest_src}/googletest/src/gtest_main.cc)
  target_link_libraries(corvana_gtest_main PUBLIC corvana_gtest)
  add_library(GTest::gtest ALIAS corvana_gtest)
  add_library(GTest::gmock ALIAS corvana_gtest)
  add_library(GTest::gtest_main ALIAS corvana_gtest_main)
endif()

# The system DLLs the program needs that are not among Windows' known DLLs (which always come from
# System32): Windows would look for these beside the program first, so a winhttp.dll left in the
# Downloads folder next to Corvana.exe would be loaded in its place. They are linked for loading on
# first use instead, and src/platform/windows/interrupt.cpp loads each from System32 only. GNU ld
# writes no dependent-load flag into the program's header that would do the same. The delay-load
# import libraries are made here from mingw-w64's own import libraries: corvana::delayed_<name>.
foreach(lib bcrypt iphlpapi mswsock propsys winhttp)
  find_library(CORVANA_IMPORT_${lib} NAMES lib${lib}.a REQUIRED)
  set(delay_lib ${CMAKE_BINARY_DIR}/delay-load/lib${lib}_delayed.a)
  if(NOT EXISTS ${delay_lib} OR ${CORVANA_IMPORT_${lib}} IS_NEWER_THAN ${delay_lib})
    execute_process(COMMAND ${CMAKE_NM} -g ${CORVANA_IMPORT_${lib}} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[^\r\n]+" imports "${symbols}")
    list(TRANSFORM imports REPLACE " I __imp_" "")
    list(REMOVE_DUPLICATES imports)
    list(JOIN imports "\n" exports)
    file(WRITE ${CMAKE_BINARY_DIR}/delay-load/${lib}.def "LIBRARY ${lib}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${CMAKE_BINARY_DIR}/delay-load/${lib}.def
                            --dllname ${lib}.dll --output-delaylib ${delay_lib} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  add_library(corvana::delayed_${lib} STATIC IMPORTED)
  set_target_properties(corvana::delayed_${lib} PROPERTIES IMPORTED_LOCATION ${delay_lib})
endforeach()
