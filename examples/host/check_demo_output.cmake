# Runs the example host on the demo machine and checks what it reports: every
# printer of the fleet found with its handle, port names and class flags, its
# device ID read whole, the answer each responder of the fleet gives to the
# query (header included), the silent printer's missing answer, and a clean
# shutdown.
execute_process(COMMAND ${PROGRAM} ${MACHINE} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${output}${errors}\nthe example host ended with ${result}")
endif()

set(expected
  "NetEnumerate: NET_OKAY, 6 printers found"
  "printer 1001: usb-laserline_5200(qx52a01187) on USB001, class flags 0x000B"
  "  device ID (90 bytes): MFG:Quenrix\;CMD:QNPAP,PJL,PCL\;MODEL:LaserLine 5200\;CLS:PRINTER\;DES:Quenrix LaserLine 5200\;"
  "  query E0: answer of 11 bytes: A5 00 08 00 E0 00 00 01 3C 00 12"
  "printer 1002: usb-laserline_5200(qx52a01342) on USB002, class flags 0x000B"
  "  query E0: answer of 11 bytes: A5 00 08 00 E0 00 00 01 3C 00 07"
  "printer 1003: usb-desk_310 on USB003, class flags 0x000B"
  "  query E0: no answer\nprinter 1004: usb-p8_office(p8x40022) on USB004, class flags 0x0003"
  "  query E0: answer of 9 bytes: A5 00 06 00 E0 00 00 02 01"
  "printer 1005: usb-inkjet_880(ij880k5521) on USB005, class flags 0x002B"
  "  query E0: answer of 9 bytes: A5 00 06 00 E0 00 00 03 55"
  "printer 1006: usb-formsmaster_4100(fm41000918) on USB006, class flags 0x0000"
  "  device ID (61 bytes): MFG:Quenrix\;CMD:QNPAP,PJL\;MODEL:FormsMaster 4100\;CLS:PRINTER\;"
  "  query E0: answer of 10 bytes: A5 00 07 00 E0 00 00 04 10 00"
  "NetShutdown: done")
set(missing "")
foreach(line IN LISTS expected)
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND missing "  ${line}\n")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${output}${errors}\nmissing from the example host's output:\n${missing}")
endif()
message("${output}")
