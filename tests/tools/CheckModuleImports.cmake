# A module the program loads when first needed (the image library's, the video libraries')
# takes what it needs of the program from the table the program hands it at load, if any: it
# must import none of the program's symbols (a program that stopped exporting them would fail
# to load it only when a file first needed it), and export only its entry point, ENTRY.
execute_process(COMMAND ${NM} -D --undefined-only -C ${MODULE} OUTPUT_VARIABLE imports
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "failed: nm ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]*render::[^\n]*" program_symbols "${imports}")
if(program_symbols)
  message(FATAL_ERROR "the module imports the program's symbols:\n${program_symbols}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${MODULE} OUTPUT_VARIABLE exports)
string(REGEX MATCHALL " T [^\n]+" functions "${exports}")
if(NOT functions STREQUAL " T ${ENTRY}")
  message(FATAL_ERROR "the module exports more than its entry point: ${functions}")
endif()
