# Tests of the Windows build, run on the Linux side (objdump) and under Wine
# (the test programs, through CMAKE_CROSSCOMPILING_EMULATOR).

# Two trees (scripts/test-win32.sh): the GoogleTest programs need std::mutex,
# so they are built with the posix thread model, in a tree of their own;
# the other tests go with the DLL as shipped (win32 thread model).
if(ZEM_MINGW_THREADS STREQUAL "posix")
  # GoogleTest from Debian's sources, built for Windows
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(ZEM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  add_subdirectory(${ZEM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # The unit test programs that need nothing of POSIX, built from the same
  # sources as on Linux and linked with the library's objects.
  add_library(zem32_internal STATIC $<TARGET_OBJECTS:zem32_objects>)
  target_include_directories(zem32_internal PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(zem32_internal PUBLIC ZEM32_BUILD)
  target_link_libraries(zem32_internal PUBLIC wsock32 user32 secur32 crypt32)
  add_library(zem_test_support_win32 STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_util.cpp)
  target_include_directories(zem_test_support_win32 PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(zem_test_support_win32 PUBLIC zem32_internal gtest)
  set(ZEM_WIN32_UNIT_TESTS test_address test_codecs test_errors test_extract test_lifecycle test_params
      test_registry test_ticks)
  # Cases that must start in a fresh process (ctest runs every case alone on
  # Linux; here a program runs whole, since each start of Wine costs time),
  # and the cases that differ on purpose: the alert is a message box here, not
  # a line on standard error; and Python, the judge of one decoder case, is a
  # Linux program.
  set(ZEM_WIN32_OWN_PROCESS Lifecycle.EachAttachBuildsItsOwnBoundary)
  set(ZEM_WIN32_LINUX_ONLY Registry.FreeMemoryStopsAtADamagedBlock CodecBase64Decode.PythonsEncodebytesOutput)
  string(REPLACE ";" ":" excluded "${ZEM_WIN32_OWN_PROCESS};${ZEM_WIN32_LINUX_ONLY}")
  foreach(case ${ZEM_WIN32_OWN_PROCESS})
    string(REGEX REPLACE "\\..*" "" suite ${case})
    string(TOLOWER ${suite} program)
    add_test(NAME win32_${case} COMMAND test_${program} --gtest_brief=1 --gtest_filter=${case})
  endforeach()
  foreach(name ${ZEM_WIN32_UNIT_TESTS})
    add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/${name}.cpp)
    target_link_libraries(${name} PRIVATE zem_test_support_win32 gtest_main)
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
    target_link_options(${name} PRIVATE ${ZEM_STATIC_RUNTIME})
    target_compile_definitions(${name} PRIVATE ZEM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME win32_${name} COMMAND ${name} --gtest_brief=1 --gtest_filter=-${excluded})
    set_tests_properties(win32_${name} PROPERTIES TIMEOUT 300)
  endforeach()
  # the Windows platform layer on its own
  add_executable(test_win32_platform ${CMAKE_CURRENT_LIST_DIR}/test_win32_platform.cpp)
  target_link_libraries(test_win32_platform PRIVATE zem_test_support_win32 gtest_main)
  target_link_options(test_win32_platform PRIVATE ${ZEM_STATIC_RUNTIME})
  add_test(NAME win32_test_win32_platform COMMAND test_win32_platform --gtest_brief=1)
  return()
endif()

# the DLL exports exactly the 26 plain names; it and the programs import
# only system DLLs
add_test(NAME win32_exports_and_imports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${ZEM_OBJDUMP} -DDLL=$<TARGET_FILE:zem32>
          -DEXPECTED=${CMAKE_SOURCE_DIR}/tests/exported_functions.txt
          "-DIMPORTERS=$<TARGET_FILE:zem>;$<TARGET_FILE:stdcall_client>;$<TARGET_FILE:wire_cases>;$<TARGET_FILE:tls_client>"
          -P ${CMAKE_CURRENT_LIST_DIR}/check_pe.cmake)

# The wire cases: one C program, built for Linux as well, plays each case
# against the scripted server; the results must be the same on both systems.
add_executable(wire_cases ${CMAKE_CURRENT_LIST_DIR}/wire_cases.c)
target_link_libraries(wire_cases PRIVATE zem32_dll)
target_link_options(wire_cases PRIVATE ${ZEM_STATIC_RUNTIME})

# a C program that loads the DLL through the import library and with
# LoadLibraryA, and sends and fetches through the real servers
add_executable(stdcall_client ${CMAKE_CURRENT_LIST_DIR}/stdcall_client.c)
target_link_libraries(stdcall_client PRIVATE zem32_dll)
target_link_options(stdcall_client PRIVATE ${ZEM_STATIC_RUNTIME})

# a C program that connects over TLS (the DLL's Schannel back end) and sends
# or fetches through the TLS servers
add_executable(tls_client ${CMAKE_CURRENT_LIST_DIR}/tls_client.c)
target_link_libraries(tls_client PRIVATE zem32_dll)
target_link_options(tls_client PRIVATE ${ZEM_STATIC_RUNTIME})

# the wire cases under Wine; their transcript is compared with the Linux
# run's when ZEM_LINUX_WIRE_TRANSCRIPT names it (scripts/test-win32.sh)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME wire_cases_windows
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/wire_cases.py run --windows
          --out ${CMAKE_BINARY_DIR}/wire_cases_windows.txt -- ${ZEM_WINE} $<TARGET_FILE:wire_cases>)
add_test(NAME wire_cases_same_on_both_systems
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/wire_cases.py compare-with-linux
          ${CMAKE_BINARY_DIR}/wire_cases_windows.txt)
set_tests_properties(wire_cases_windows PROPERTIES FIXTURES_SETUP wire_windows TIMEOUT 300)
set_tests_properties(wire_cases_same_on_both_systems PROPERTIES FIXTURES_REQUIRED wire_windows SKIP_RETURN_CODE 77)

# the C program on the DLL against the real servers (skipped without them)
add_test(NAME win32_real_servers
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/real_servers.sh ${ZEM_WINE} $<TARGET_FILE:stdcall_client>
          ${CMAKE_SOURCE_DIR}/scripts/mail-servers.sh)
set_tests_properties(win32_real_servers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# TLS through Schannel against the TLS servers (skipped without them)
add_test(NAME win32_tls_servers
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tls_servers.sh ${ZEM_WINE} $<TARGET_FILE:tls_client>)
set_tests_properties(win32_tls_servers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# zem.exe: base64 of its input, and a refused connect (exit status 3)
add_test(NAME win32_zem_exe_runs
  COMMAND bash -c "set -e; [ \"$(printf hello | \"$0\" \"$1\" encode | tr -d '\\r')\" = aGVsbG8= ]; \
                   set +e; \"$0\" \"$1\" count --server 127.0.0.1:1 --user u --password p </dev/null; \
                   [ $? -eq 3 ]" ${ZEM_WINE} $<TARGET_FILE:zem>)

# a function that is not __stdcall does not link against the .def's @N
add_test(NAME win32_stdcall_mismatch_is_a_link_error
  COMMAND ${CMAKE_COMMAND} -DCC=${CMAKE_C_COMPILER} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/stdcall_probe
          -P ${CMAKE_CURRENT_LIST_DIR}/check_stdcall_link.cmake)
