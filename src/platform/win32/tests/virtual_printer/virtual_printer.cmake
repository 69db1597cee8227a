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
target_compile_options(qvp_client PRIVATE -Wall -Wextra)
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
target_link_libraries(qen_virtual_printer_tests PRIVATE gtest gtest_main qvp_client)
target_link_options(qen_virtual_printer_tests PRIVATE ${QEN_STATIC_RUNTIME})
add_dependencies(qen_virtual_printer_tests qen2kusb qvprinter qvp_driver)
add_test(NAME win32_virtual_printers
  COMMAND ${QVP_RUN} --prefix ${CMAKE_BINARY_DIR}/wineprefix-virtual-printers
          --tools ${CMAKE_BINARY_DIR} -- $<TARGET_FILE:qen_virtual_printer_tests>)
set_tests_properties(win32_virtual_printers PROPERTIES TIMEOUT 300)
