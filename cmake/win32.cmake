# Windows build: QEN2KUSB.dll, its import library, the host tool and the
# Windows test programs (run under Wine by CTest).
set(QEN_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

# The platform seam on Windows, one library for the DLL, the host tool and
# the tests of the backend (each takes only the objects it uses).
file(GLOB QEN_WIN32_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/*.cpp)
add_library(qen_platform_win32 STATIC ${QEN_WIN32_SOURCES})
target_include_directories(qen_platform_win32 PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(qen_platform_win32 PRIVATE ${QEN_WARNINGS})
target_link_libraries(qen_platform_win32 PUBLIC setupapi advapi32)

# The module's code once, for the DLL and, as a static library, for the
# Windows tests that drive a part of it directly (they link only what they use).
add_library(qen_module_objs OBJECT ${QEN_MODULE_SOURCES})
target_include_directories(qen_module_objs PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_compile_options(qen_module_objs PRIVATE ${QEN_WARNINGS})
add_library(qen_module STATIC $<TARGET_OBJECTS:qen_module_objs>)
target_link_libraries(qen_module PUBLIC qen_platform_win32)

# Replacements for the thread primitives that the C and C++ runtimes use inside
# the DLL (see the files): none keeps a TLS index beyond the DLL's unload, and
# none stays locked for ever when a thread is ended by force. With them the
# posix thread runtime is not linked into the DLL at all.
set(QEN_RUNTIME_DIR ${PROJECT_SOURCE_DIR}/src/platform/win32/runtime)
set(QEN_RUNTIME_SOURCES ${QEN_RUNTIME_DIR}/owner_thread.cpp ${QEN_RUNTIME_DIR}/runtime_once.cpp
  ${QEN_RUNTIME_DIR}/runtime_mutex.cpp ${QEN_RUNTIME_DIR}/exception_globals.cpp)
set(QEN_RUNTIME_WRAPS -Wl,--wrap=pthread_once -Wl,--wrap=pthread_mutex_init
  -Wl,--wrap=pthread_mutex_destroy -Wl,--wrap=pthread_mutex_lock
  -Wl,--wrap=pthread_mutex_trylock -Wl,--wrap=pthread_mutex_unlock)

# A module library: the linker writes no import library of its own (it would
# hold the plain names, and -lQEN2KUSB would find it before the one below).
add_library(qen2kusb MODULE $<TARGET_OBJECTS:qen_module_objs>
  ${QEN_RUNTIME_SOURCES} ${QEN_RUNTIME_DIR}/exception_globals_hooks.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/qen2kusb.def
  ${PROJECT_SOURCE_DIR}/src/frame/version.rc)
target_include_directories(qen2kusb PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_compile_options(qen2kusb PRIVATE ${QEN_WARNINGS})
target_link_options(qen2kusb PRIVATE ${QEN_STATIC_RUNTIME} -Wl,--enable-stdcall-fixup
  ${QEN_RUNTIME_WRAPS})
target_link_libraries(qen2kusb PRIVATE qen_platform_win32)
set_target_properties(qen2kusb PROPERTIES OUTPUT_NAME QEN2KUSB PREFIX "" SUFFIX ".dll")

# The one import library, libQEN2KUSB.a, for hosts that include qen2kusb.h
# (it declares the exports stdcall, so the compiler asks for the decorated
# names, NetGetVersion@0; the library maps them to the DLL's plain names).
# A host links it with -L build/win32 -lQEN2KUSB.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/libQEN2KUSB.a
  COMMAND ${CMAKE_DLLTOOL} -k -d ${PROJECT_SOURCE_DIR}/include/qen2kusb-host.def
          -D QEN2KUSB.dll -l ${CMAKE_BINARY_DIR}/libQEN2KUSB.a
  DEPENDS ${PROJECT_SOURCE_DIR}/include/qen2kusb-host.def)
add_custom_target(qen2kusb_implib ALL DEPENDS ${CMAKE_BINARY_DIR}/libQEN2KUSB.a)

# GoogleTest from the sources Debian ships.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB QEN_WIN32_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/tests/*.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/win32/tests/*.S)
if(QEN_WIN32_TESTS)
  enable_language(ASM)
  # Loads QEN2KUSB.dll itself (LoadLibraryA), so that every load runs attach
  # and every unload detach: it must not link the import library.
  # The runtime replacements are linked in too, to be tested on their own (the
  # test program's runtime keeps its own primitives: no --wrap here).
  add_executable(qen_win32_tests ${QEN_WIN32_TESTS} ${QEN_RUNTIME_SOURCES})
  target_include_directories(qen_win32_tests PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(qen_win32_tests PRIVATE gtest gtest_main qen_module qen_platform_win32 advapi32 version)
  target_link_options(qen_win32_tests PRIVATE ${QEN_STATIC_RUNTIME})
  add_dependencies(qen_win32_tests qen2kusb)
  add_test(NAME win32 COMMAND qen_win32_tests)
  set_tests_properties(win32 PROPERTIES RESOURCE_LOCK wineprefix TIMEOUT 600)
endif()

# A DLL linked like QEN2KUSB.dll whose export throws C++ exceptions, loaded by
# the Windows tests many times over.
add_library(qen_exception_probe SHARED
  ${PROJECT_SOURCE_DIR}/src/platform/win32/tests/exception_probe/exception_probe.cpp
  ${QEN_RUNTIME_SOURCES} ${QEN_RUNTIME_DIR}/exception_globals_hooks.cpp)
target_include_directories(qen_exception_probe PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_options(qen_exception_probe PRIVATE ${QEN_STATIC_RUNTIME} ${QEN_RUNTIME_WRAPS})
set_target_properties(qen_exception_probe PROPERTIES OUTPUT_NAME exception_probe PREFIX "")
if(TARGET qen_win32_tests)
  add_dependencies(qen_win32_tests qen_exception_probe)
endif()

# The DLL links none of the posix thread runtime (its symbols are kept: the
# build type carries debug information).
add_test(NAME win32_runtime_symbols
  COMMAND ${PROJECT_SOURCE_DIR}/src/platform/win32/tests/runtime_symbols_check.sh
          ${CMAKE_NM} $<TARGET_FILE:qen2kusb>)

# The DLLs it imports are the ones the README names.
add_test(NAME win32_dll_imports COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
  -DDLL=$<TARGET_FILE:qen2kusb> -P ${PROJECT_SOURCE_DIR}/cmake/check_dll_imports.cmake)

# A host that declares the exports stdcall and links the import library.
file(GLOB QEN_WIN32_HOST_LINK_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/tests/host_link/*.cpp)
if(QEN_WIN32_HOST_LINK_TESTS)
  add_executable(qen_win32_host_link ${QEN_WIN32_HOST_LINK_TESTS})
  target_include_directories(qen_win32_host_link PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(qen_win32_host_link PRIVATE gtest gtest_main ${CMAKE_BINARY_DIR}/libQEN2KUSB.a)
  target_link_options(qen_win32_host_link PRIVATE ${QEN_STATIC_RUNTIME})
  add_dependencies(qen_win32_host_link qen2kusb qen2kusb_implib)
  add_test(NAME win32_host_link COMMAND qen_win32_host_link)
  set_tests_properties(win32_host_link PROPERTIES RESOURCE_LOCK wineprefix TIMEOUT 120)
endif()

file(GLOB QEN_TOOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/qenusb/*.cpp)
# The demo and machine files run on the simulated machine, which exists in the
# Linux build only.
list(FILTER QEN_TOOL_SOURCES EXCLUDE REGEX "/(demo|machine_file)\\.cpp$")
# The command-line and JSON libraries are header-only; the cross compiler gets
# a directory holding only them, never the build machine's /usr/include.
set(QEN_TOOL_INCLUDE ${CMAKE_BINARY_DIR}/tool-include)
file(MAKE_DIRECTORY ${QEN_TOOL_INCLUDE})
file(CREATE_LINK /usr/include/CLI ${QEN_TOOL_INCLUDE}/CLI SYMBOLIC)
file(CREATE_LINK /usr/include/nlohmann ${QEN_TOOL_INCLUDE}/nlohmann SYMBOLIC)
if(QEN_TOOL_SOURCES)
  add_executable(qenusb ${QEN_TOOL_SOURCES} ${PROJECT_SOURCE_DIR}/src/frame/model_list.cpp)
  target_include_directories(qenusb PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/tools/qenusb)
  target_include_directories(qenusb SYSTEM PRIVATE ${QEN_TOOL_INCLUDE})
  target_compile_definitions(qenusb PRIVATE QEN_TOOL_VERSION="${PROJECT_VERSION}")
  target_link_libraries(qenusb PRIVATE qen_platform_win32)
  target_link_options(qenusb PRIVATE ${QEN_STATIC_RUNTIME})
endif()

# The host tool under Wine, on a machine without USB printers.
if(QEN_TOOL_SOURCES)
  add_dependencies(qenusb qen2kusb)
  add_test(NAME win32_qenusb_list COMMAND qenusb list)
  set_tests_properties(win32_qenusb_list PROPERTIES RESOURCE_LOCK wineprefix TIMEOUT 120
    PASS_REGULAR_EXPRESSION "NetEnumerate +NET_OKAY\n +no printer found")
  add_test(NAME win32_qenusb_help COMMAND qenusb --help)
  set_tests_properties(win32_qenusb_help PROPERTIES RESOURCE_LOCK wineprefix TIMEOUT 120
    PASS_REGULAR_EXPRESSION "Usage: qenusb")
  add_test(NAME win32_qenusb_bad_usage COMMAND qenusb query 1001 A5Z)
  set_tests_properties(win32_qenusb_bad_usage PROPERTIES RESOURCE_LOCK wineprefix TIMEOUT 120
    PASS_REGULAR_EXPRESSION "not a list of hex bytes.*Usage: qenusb query")
endif()

# The example host: C host logic linked with the import library, under Wine on
# a machine without USB printers.
add_executable(example_host ${PROJECT_SOURCE_DIR}/examples/host/example_host.c
  ${PROJECT_SOURCE_DIR}/examples/host/windows_main.c)
set_target_properties(example_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_include_directories(example_host PRIVATE ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/examples/host)
target_compile_options(example_host PRIVATE ${QEN_WARNINGS})
# Linked as the README tells a host developer: -L build/win32 -lQEN2KUSB.
target_link_directories(example_host PRIVATE ${CMAKE_BINARY_DIR})
target_link_libraries(example_host PRIVATE QEN2KUSB)
target_link_options(example_host PRIVATE -static -static-libgcc)
add_dependencies(example_host qen2kusb qen2kusb_implib)
add_test(NAME win32_example_host COMMAND example_host)
set_tests_properties(win32_example_host PROPERTIES RESOURCE_LOCK wineprefix TIMEOUT 120
  PASS_REGULAR_EXPRESSION "module version 1\\.2\nNetEnumerate: NET_OKAY, no printer found\nunsolicited packets: 0\nNetShutdown: done\n")

# Virtual USB printers under Wine and the real DLL's scenarios against them.
include(${PROJECT_SOURCE_DIR}/src/platform/win32/tests/virtual_printer/virtual_printer.cmake)
