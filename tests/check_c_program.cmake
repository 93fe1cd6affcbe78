# Compiles the C example with gcc -std=c99 -Wall -Wextra -Werror against the
# public header and the shared library, then runs it.
set(flags -std=c99 -Wall -Wextra -Werror -I${INCLUDE})
if(SANITIZE)
  list(APPEND flags -fsanitize=address,undefined)
endif()
execute_process(COMMAND ${CC} ${flags} ${SRC} -o ${OUT} -L${LIBDIR} -lzem32 -Wl,-rpath,${LIBDIR}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compile failed: ${err}")
endif()
execute_process(COMMAND ${OUT} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "C program failed (${rc}): ${out} ${err}")
endif()
message(STATUS "${out}")
