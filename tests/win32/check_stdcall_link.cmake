# The .def file's @N decorations with --disable-stdcall-fixup make a function
# that is not __stdcall a link error: a DLL whose .def says probe@4 links
# when probe is __stdcall and fails when it is not.
cmake_policy(SET CMP0057 NEW)
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/probe.def "LIBRARY PROBE.dll\nEXPORTS\n    probe@4\n")
file(WRITE ${WORK}/stdcall.c "int __stdcall probe(int x) { return x + 1; }\n")
file(WRITE ${WORK}/cdecl.c "int probe(int x) { return x + 1; }\n")
foreach(kind stdcall cdecl)
  execute_process(COMMAND ${CC} -shared -o ${WORK}/${kind}.dll ${WORK}/${kind}.c ${WORK}/probe.def
                          -Wl,--kill-at -Wl,--disable-stdcall-fixup
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${kind}_rc ${rc})
  message(STATUS "${kind}: ${rc} ${err}")
endforeach()
if(NOT stdcall_rc EQUAL 0)
  message(FATAL_ERROR "the __stdcall function did not link")
endif()
if(cdecl_rc EQUAL 0)
  message(FATAL_ERROR "a function without __stdcall linked against probe@4")
endif()
