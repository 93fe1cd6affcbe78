# ctest for the Python binding: python3 -m unittest on test_zem32.py with the
# library just built in ZEM32_LIBRARY. Python itself is not instrumented, so
# in a sanitizer build the sanitizer runtime is preloaded (it must come
# first), and leak checking is off: the interpreter keeps memory to the end.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "no python3: the Python binding is not tested")
  return()
endif()

set(zem_python_env ZEM32_LIBRARY=$<TARGET_FILE:zem32> PYTHONDONTWRITEBYTECODE=1)
if(ZEM_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(zem_runtimes libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  else()
    set(zem_runtimes libasan.so libubsan.so)
  endif()
  set(zem_preload "")
  foreach(runtime ${zem_runtimes})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}")
      message(WARNING "${CMAKE_CXX_COMPILER} does not know where ${runtime} is; the Python test will fail")
    endif()
    list(APPEND zem_preload ${path})
  endforeach()
  list(JOIN zem_preload ":" zem_preload)
  list(APPEND zem_python_env LD_PRELOAD=${zem_preload} ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
endif()

add_test(NAME python_binding COMMAND ${Python3_EXECUTABLE} -m unittest -v test_zem32
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/python)
# the end-to-end tests put messages into the second POP3 mailbox and delete
# them, while other tests empty it: they all hold this lock
set_tests_properties(python_binding PROPERTIES ENVIRONMENT "${zem_python_env}" TIMEOUT 300
  RESOURCE_LOCK "mailbox2;tlsmailbox")
