# The 32-bit Windows build: ZEM32.dll with the standard calling convention,
# its import library, zem.exe and, with ZEM_TESTS, the tests run under Wine.
# Included from the top-level CMakeLists.txt when cross-compiling with
# cmake/toolchain-i686-w64-mingw32.cmake.

file(GLOB ZEM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/platform/win32*.cpp
  # TLS through the system's Schannel provider
  ${CMAKE_SOURCE_DIR}/src/platform/tls_schannel.cpp
  ${ZEM_PORTABLE_GLOBS})

# the compiler's runtime goes into every binary, so that they need only the
# system's DLLs
set(ZEM_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

add_library(zem32_objects OBJECT ${ZEM_SOURCES})
target_include_directories(zem32_objects PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
# the header's functions are defined here, not imported
target_compile_definitions(zem32_objects PUBLIC ZEM32_BUILD WIN32_LEAN_AND_MEAN)

# The exports come from the .def file, which carries the @N decorations of
# the standard calling convention: a function defined without it does not
# link (--disable-stdcall-fixup), and --kill-at exports the plain names.
set(ZEM_DEF ${CMAKE_SOURCE_DIR}/src/zem32.def)
add_library(zem32 SHARED $<TARGET_OBJECTS:zem32_objects>)
set_target_properties(zem32 PROPERTIES
  OUTPUT_NAME ZEM32 PREFIX "" SUFFIX ".dll"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  # ld's own import library would lose the @N; the one made below keeps it
  IMPORT_PREFIX "" IMPORT_SUFFIX ".ld-implib.a"
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/ld
  LINK_DEPENDS ${ZEM_DEF})
target_link_options(zem32 PRIVATE ${ZEM_DEF} ${ZEM_STATIC_RUNTIME}
  -Wl,--kill-at -Wl,--disable-stdcall-fixup -Wl,--no-undefined)
target_link_libraries(zem32 PRIVATE wsock32 user32 secur32 crypt32)

# the import library: undecorated DLL names, decorated symbols (-k), so that
# callers compiled with the header's __stdcall prototypes link against it
set(ZEM_IMPLIB ${CMAKE_BINARY_DIR}/libzem32.a)
add_custom_command(OUTPUT ${ZEM_IMPLIB}
  COMMAND ${ZEM_DLLTOOL} -d ${ZEM_DEF} -D ZEM32.dll -k -l ${ZEM_IMPLIB}
  DEPENDS ${ZEM_DEF} zem32
  COMMENT "Import library libzem32.a")
add_custom_target(zem32_implib ALL DEPENDS ${ZEM_IMPLIB})

# programs use the DLL through the import library, as an application does
add_library(zem32_dll INTERFACE)
target_include_directories(zem32_dll INTERFACE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(zem32_dll INTERFACE ${ZEM_IMPLIB})
add_dependencies(zem32_dll zem32_implib)

add_executable(zem tools/zem.cpp)
target_link_libraries(zem PRIVATE zem32_dll)
target_link_options(zem PRIVATE ${ZEM_STATIC_RUNTIME})
set_target_properties(zem PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(ZEM_TESTS)
  enable_testing()
  include(${CMAKE_SOURCE_DIR}/tests/win32/win32_tests.cmake)
endif()
