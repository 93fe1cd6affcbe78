# Installs the library into a fresh prefix, then builds and runs the C example
# against the installed files, once with pkg-config and once with CMake's
# find_package.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
foreach(f include/zem32.h lib/libzem32.so lib/libzem32.so.3 lib/libzem32.so.3.4.2 lib/pkgconfig/zem32.pc
          lib/cmake/zem32/zem32Config.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(sanitize "")
if(SANITIZE)
  set(sanitize -fsanitize=address,undefined)
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs zem32 OUTPUT_VARIABLE pc RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know zem32")
endif()
separate_arguments(pc)
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Werror ${sanitize} ${SRC} ${pc} -Wl,-rpath,${prefix}/lib
  -o ${WORK}/with_pkg_config RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config build failed: ${err}")
endif()
execute_process(COMMAND ${WORK}/with_pkg_config RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config build does not run (${rc}): ${out}${err}")
endif()

# find_package
string(REPLACE ";" " " sanitize_flags "${sanitize}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/consumer -DCMAKE_PREFIX_PATH=${prefix}
  -DEXAMPLE_SOURCE=${SRC} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${sanitize_flags}"
  -DCMAKE_BUILD_RPATH=${prefix}/lib
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package configure failed: ${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package build failed: ${out}${err}")
endif()
execute_process(COMMAND ${WORK}/consumer/c_example RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package build does not run (${rc}): ${out}${err}")
endif()
message(STATUS "installed package works with pkg-config and find_package")
