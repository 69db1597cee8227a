# The DLLs QEN2KUSB.dll imports, as the README lists them: Windows' own DLLs
# only, the C runtime msvcrt.dll among them.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${headers}")
string(REPLACE "DLL Name: " "" names "${names}")
string(TOUPPER "${names}" names)
list(SORT names)
set(expected ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL SETUPAPI.DLL)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "QEN2KUSB.dll imports ${names}, the README says ${expected}")
endif()
