# Builds the example host in C as docs/host-interface.md tells a host developer
# to (the public headers, -lqensimhost -lqensim), with nothing of the build's
# own, then runs it on a machine file of its own: a printer that answers, one
# that stays silent.
file(MAKE_DIRECTORY ${WORK})
separate_arguments(flags UNIX_COMMAND "${C_FLAGS}")
execute_process(COMMAND ${CC} ${flags} -I${SOURCE}/include -I${SOURCE}/examples/host
  ${SOURCE}/examples/host/example_host.c ${SOURCE}/examples/host/sim_main.c
  -o ${WORK}/my_host -L${BUILD} -lqensimhost -lqensim -Wl,-rpath,${BUILD}
  RESULT_VARIABLE built ERROR_VARIABLE errors)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the documented link line failed:\n${errors}")
endif()
file(WRITE ${WORK}/my_machine.json [=[
{
  "timeScale": 100,
  "devices": [
    { "kind": "printer", "vid": "2F1A", "pid": "0301", "serial": "MY01",
      "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:My Printer;",
      "npa": { "rules": [ { "command": "E0", "replies": [ { "data": "00 2A" } ] } ] } },
    { "kind": "printer", "vid": "2F1A", "pid": "0302", "serial": "MY02",
      "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:My Silent;", "npa": { "echoLoopBack": false } }
  ]
}
]=])
execute_process(COMMAND ${WORK}/my_host ${WORK}/my_machine.json RESULT_VARIABLE result
  OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${output}${errors}\nthe host ended with ${result}")
endif()
foreach(line "NetEnumerate: NET_OKAY, 2 printers found"
             "printer 1001: usb-my_printer(my01) on USB001"
             "  query E0: answer of 8 bytes: A5 00 05 00 E0 00 00 2A"
             "printer 1002: usb-my_silent(my02) on USB002"
             "  query E0: no answer")
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing: ${line}\n${output}")
  endif()
endforeach()
