# Virtual USB printers under Wine: a bus driver run by Wine, its installer
# and control tool, the pipe-name redirect for test builds of hosts, and the
# scenario test of the real QEN2KUSB.dll against them.
set(QVP_DIR ${PROJECT_SOURCE_DIR}/src/platform/win32/tests/virtual_printer)

file(GLOB QVP_DRIVER_SOURCES CONFIGURE_DEPENDS ${QVP_DIR}/driver/*.c)
set(QVP_DRIVER ${CMAKE_BINARY_DIR}/qenvprinters.sys)
add_custom_command(OUTPUT ${QVP_DRIVER}
  COMMAND ${CMAKE_C_COMPILER} -O2 -Wall -Wextra -Werror -std=gnu11
          -I/usr/share/mingw-w64/include/ddk
          -shared -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8
          -Wl,--exclude-all-symbols -o ${QVP_DRIVER} ${QVP_DRIVER_SOURCES} -lntoskrnl -lhal -lgcc
  DEPENDS ${QVP_DRIVER_SOURCES} ${QVP_DIR}/driver/vp.h ${QVP_DIR}/control.h
  COMMENT "Virtual USB printer driver")
add_custom_target(qvp_driver ALL DEPENDS ${QVP_DRIVER})

add_library(qvp_client STATIC ${QVP_DIR}/client.c ${QVP_DIR}/pipe_redirect.c)
target_include_directories(qvp_client PUBLIC ${QVP_DIR})
target_compile_options(qvp_client PRIVATE ${QEN_WARNINGS})
target_link_libraries(qvp_client PUBLIC setupapi advapi32)

add_executable(qvprinter ${QVP_DIR}/qvprinter.c)
target_link_libraries(qvprinter PRIVATE qvp_client)
target_link_options(qvprinter PRIVATE -static -static-libgcc)
add_dependencies(qvprinter qvp_driver)

# Each run makes a fresh prefix of its own in the build tree and ends only
# that prefix's server, so it needs no lock shared with the other Wine tests.
set(QVP_RUN ${PROJECT_SOURCE_DIR}/scripts/virtual-printers.sh)

add_executable(qen_virtual_printer_tests ${QVP_DIR}/scenarios_test.cpp)
target_include_directories(qen_virtual_printer_tests PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(qen_virtual_printer_tests PRIVATE ${QEN_WARNINGS})
target_link_libraries(qen_virtual_printer_tests PRIVATE gtest gtest_main qvp_client)
target_link_options(qen_virtual_printer_tests PRIVATE ${QEN_STATIC_RUNTIME})
add_dependencies(qen_virtual_printer_tests qen2kusb qvprinter qvp_driver)
add_test(NAME win32_virtual_printers
  COMMAND ${QVP_RUN} --prefix ${CMAKE_BINARY_DIR}/wineprefix-virtual-printers
          --tools ${CMAKE_BINARY_DIR} -- $<TARGET_FILE:qen_virtual_printer_tests>)
set_tests_properties(win32_virtual_printers PROPERTIES TIMEOUT 300)

# The example host's test build (the pipe-name redirect first thing) and the
# host tool, each run against two virtual printers in a prefix of its own.
set(QVP_TWO_PRINTERS ${QVP_DIR}/two-printers.qvp)
add_executable(example_host_virtual ${PROJECT_SOURCE_DIR}/examples/host/example_host.c
  ${PROJECT_SOURCE_DIR}/examples/host/windows_main.c)
set_target_properties(example_host_virtual PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_definitions(example_host_virtual PRIVATE QEN_VIRTUAL_PRINTERS)
target_include_directories(example_host_virtual PRIVATE ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/examples/host)
target_compile_options(example_host_virtual PRIVATE ${QEN_WARNINGS})
target_link_libraries(example_host_virtual PRIVATE ${CMAKE_BINARY_DIR}/libQEN2KUSB.a qvp_client)
target_link_options(example_host_virtual PRIVATE -static -static-libgcc)
add_dependencies(example_host_virtual qen2kusb qen2kusb_implib qvprinter qvp_driver)
add_test(NAME win32_example_host_virtual_printers
  COMMAND ${QVP_RUN} --prefix ${CMAKE_BINARY_DIR}/wineprefix-example-host-virtual-printers
          --tools ${CMAKE_BINARY_DIR} --setup ${QVP_TWO_PRINTERS} -- $<TARGET_FILE:example_host_virtual>)
set_tests_properties(win32_example_host_virtual_printers PROPERTIES TIMEOUT 120
  PASS_REGULAR_EXPRESSION "NetEnumerate: NET_OKAY, 2 printers found\n\
printer 100[12]: usb-vp_laser_1\\(vp1sn\\) on USB001, class flags 0x000B\n\
  device ID \\(55 bytes\\): MFG:Quenrix;CMD:QNPAP,PJL;MODEL:VP Laser 1;CLS:PRINTER;\n\
  query E0: answer of 11 bytes: A5 00 08 00 E0 00 01 02 03 04 05\n\
printer 100[12]: usb-vp_laser_2\\(vp2sn\\) on USB002, class flags 0x000B\n\
  device ID \\(55 bytes\\): MFG:Quenrix;CMD:PJL,QNPAP;MODEL:VP Laser 2;CLS:PRINTER;\n\
  query E0: answer of 8 bytes: A5 00 05 00 E0 00 0A 0B\n\
unsolicited packets: 0\nNetShutdown: done\n")

if(TARGET qenusb)
  add_dependencies(qenusb qvprinter qvp_driver)
  add_test(NAME win32_qenusb_list_virtual_printers
    COMMAND ${QVP_RUN} --prefix ${CMAKE_BINARY_DIR}/wineprefix-qenusb-virtual-printers
            --tools ${CMAKE_BINARY_DIR} --setup ${QVP_TWO_PRINTERS} -- $<TARGET_FILE:qenusb> list)
  set_tests_properties(win32_qenusb_list_virtual_printers PROPERTIES TIMEOUT 120
    PASS_REGULAR_EXPRESSION "HBIDI 100[12]  port USB001  port name usb-vp_laser_1\\(vp1sn\\)  serial vp1sn  class 0x000B.*HBIDI 100[12]  port USB002  port name usb-vp_laser_2\\(vp2sn\\)  serial vp2sn  class 0x000B")
endif()
