# Native Linux build: the module against the simulated machine.
# `make demo` builds the tool alone and needs no test framework.
option(QEN_TESTS "Build the tests (GoogleTest)" ON)
if(QEN_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark QUIET)
# Benchmark only: the log writer's peer rows; without it they are left out.
find_package(spdlog QUIET)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.2 REQUIRED)

# The simulated machine; on Linux it is the platform seam's implementation.
file(GLOB QEN_SIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/sim/*.cpp)
add_library(qensim SHARED ${QEN_SIM_SOURCES})
target_include_directories(qensim PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
# Its thread-local state is read in every seam call: the library is loaded with
# the program, never opened later, so its thread-locals can live in the static
# block and be read without a call.
target_compile_options(qensim PRIVATE ${QEN_WARNINGS} -ftls-model=initial-exec)
target_link_libraries(qensim PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

# The module's code once, used by the shared module and by the unit tests.
add_library(qen_module_objs OBJECT ${QEN_MODULE_SOURCES})
target_include_directories(qen_module_objs PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
# Hidden by default: only the exports leave the module. No unique symbols, so
# that the loader really unloads the module.
target_compile_options(qen_module_objs PRIVATE ${QEN_WARNINGS} -fvisibility=hidden
  -fvisibility-inlines-hidden $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)

add_library(qen_module STATIC $<TARGET_OBJECTS:qen_module_objs>)
target_include_directories(qen_module PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(qen_module PUBLIC qensim)

add_library(qen2kusb SHARED $<TARGET_OBJECTS:qen_module_objs>)
target_link_libraries(qen2kusb PRIVATE qensim)
set_target_properties(qen2kusb PROPERTIES OUTPUT_NAME qen2kusb)
# In the fuzz build the sanitizer and coverage runtimes live in the executables
# only, so the module's references to them stay open until it is loaded.
if(NOT QEN_FUZZ)
  target_link_options(qen2kusb PRIVATE -Wl,--no-undefined)
endif()

# The fuzz build makes the fuzz targets only.
if(NOT QEN_FUZZ)
# Host tool.
# Simulated machines described in JSON files, with the demo fleet built in:
# the text of examples/machines/demo.json becomes a string of the tool.
set(QEN_DEMO_MACHINE ${PROJECT_SOURCE_DIR}/examples/machines/demo.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QEN_DEMO_MACHINE})
file(READ ${QEN_DEMO_MACHINE} QEN_DEMO_MACHINE_JSON)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/builtin_machine.cpp @ONLY CONTENT [=[
// Generated from examples/machines/demo.json.
#include "machine_file.h"

std::string_view qenusb::BuiltInMachineJson() {
  return R"qenmachine(@QEN_DEMO_MACHINE_JSON@)qenmachine";
}
]=])
# The tool's code but its entry point, for the tool and for the tests of it.
file(GLOB QEN_TOOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/qenusb/*.cpp)
list(FILTER QEN_TOOL_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(qenusb_core STATIC ${QEN_TOOL_SOURCES} ${CMAKE_BINARY_DIR}/generated/builtin_machine.cpp)
target_include_directories(qenusb_core PUBLIC ${PROJECT_SOURCE_DIR}/tools/qenusb)
target_compile_options(qenusb_core PRIVATE ${QEN_WARNINGS})
target_compile_definitions(qenusb_core PRIVATE QEN_MODULE_PATH="$<TARGET_FILE:qen2kusb>"
  QEN_TOOL_VERSION="${PROJECT_VERSION}")
target_link_libraries(qenusb_core PUBLIC qensim nlohmann_json::nlohmann_json)

# The tool reads the module's settings with the module's own reader; the
# tests of the tool get it from the module's library.
add_executable(qenusb ${PROJECT_SOURCE_DIR}/tools/qenusb/main.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/model_list.cpp)
target_link_libraries(qenusb PRIVATE qenusb_core)
add_dependencies(qenusb qen2kusb)

# The simulated machine for C hosts of one's own (include/qensim.h): machine
# files, the simulated loader and the export table, with only its C functions
# exported.
add_library(qensimhost SHARED ${PROJECT_SOURCE_DIR}/tools/simhost/qensim_host.cpp)
target_include_directories(qensimhost PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_compile_options(qensimhost PRIVATE ${QEN_WARNINGS} -fvisibility=hidden)
target_compile_definitions(qensimhost PRIVATE QEN_MODULE_PATH="$<TARGET_FILE:qen2kusb>")
target_link_libraries(qensimhost PUBLIC qensim PRIVATE qenusb_core)
# The tool's code inside stays hidden: --exclude-libs keeps its symbols local.
target_link_options(qensimhost PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
add_dependencies(qensimhost qen2kusb)

# The example host: its logic in C, run against a machine file by a launcher
# in C on the public interface of the simulated machine.
add_executable(example_host_sim ${PROJECT_SOURCE_DIR}/examples/host/example_host.c
  ${PROJECT_SOURCE_DIR}/examples/host/sim_main.c)
set_target_properties(example_host_sim PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
target_include_directories(example_host_sim PRIVATE ${PROJECT_SOURCE_DIR}/examples/host)
target_link_libraries(example_host_sim PRIVATE qensimhost)
target_compile_options(example_host_sim PRIVATE ${QEN_WARNINGS})
add_test(NAME c_host_link_line COMMAND ${CMAKE_COMMAND} -DCC=${CMAKE_C_COMPILER}
  "-DC_FLAGS=${CMAKE_C_FLAGS}" -DSOURCE=${PROJECT_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}
  -DWORK=${CMAKE_BINARY_DIR}/c_host_link_line
  -P ${PROJECT_SOURCE_DIR}/examples/host/link_line_check.cmake)
add_test(NAME example_host COMMAND ${CMAKE_COMMAND}
  -DPROGRAM=$<TARGET_FILE:example_host_sim> -DMACHINE=${QEN_DEMO_MACHINE}
  -P ${PROJECT_SOURCE_DIR}/examples/host/check_demo_output.cmake)

if(QEN_TESTS)
# Unit tests: pure logic, linked with the module's code directly.
file(GLOB QEN_UNIT_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/*.cpp)
if(QEN_UNIT_TESTS)
  # The host tool's log readers are pure text work and are tested with the rest.
  add_executable(qen_unit_tests ${QEN_UNIT_TESTS}
    ${PROJECT_SOURCE_DIR}/tools/qenusb/passed_over.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/npa_header_text.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/log_dump_lines.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/log_matcher.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/log_packets.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/log_patterns.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/log_reader.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/log_summary.cpp
    ${PROJECT_SOURCE_DIR}/tools/qenusb/log_text.cpp)
  target_include_directories(qen_unit_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/tools/qenusb)
  target_link_libraries(qen_unit_tests PRIVATE qen_module GTest::gtest_main GTest::gmock)
  target_compile_options(qen_unit_tests PRIVATE ${QEN_WARNINGS})
  add_test(NAME unit COMMAND qen_unit_tests)
endif()

# Integration tests: the module loaded through the simulated loader.
file(GLOB QEN_INTEGRATION_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/integration/*.cpp)
if(QEN_INTEGRATION_TESTS)
  add_executable(qen_integration_tests ${QEN_INTEGRATION_TESTS})
  target_link_libraries(qen_integration_tests PRIVATE qensim GTest::gtest_main GTest::gmock)
  target_compile_options(qen_integration_tests PRIVATE ${QEN_WARNINGS})
  target_compile_definitions(qen_integration_tests PRIVATE QEN_MODULE_PATH="$<TARGET_FILE:qen2kusb>")
  add_dependencies(qen_integration_tests qen2kusb)
  add_test(NAME integration COMMAND qen_integration_tests)
endif()

# Tests of the host tool's own logic (machine files), on the simulated machine.
file(GLOB QEN_TOOL_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/tool/*.cpp)
if(QEN_TOOL_TESTS)
  add_executable(qen_tool_tests ${QEN_TOOL_TESTS})
  target_link_libraries(qen_tool_tests PRIVATE qenusb_core qen_module GTest::gtest_main GTest::gmock)
  target_compile_options(qen_tool_tests PRIVATE ${QEN_WARNINGS})
  target_compile_definitions(qen_tool_tests PRIVATE QEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QEN_MODULE_PATH="$<TARGET_FILE:qen2kusb>")
  add_dependencies(qen_tool_tests qen2kusb)
  add_test(NAME tool COMMAND qen_tool_tests)
endif()

endif()

# The machine-file schema against the demo machine, the guide's examples and
# files the tool refuses (skipped where Python has no jsonschema).
# Debian's own interpreter first: its jsonschema is the one install-deps.sh adds.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  add_test(NAME machine_schema COMMAND ${Python3_EXECUTABLE}
    ${PROJECT_SOURCE_DIR}/tests/tool/machine_schema_check.py ${PROJECT_SOURCE_DIR})
  set_tests_properties(machine_schema PROPERTIES SKIP_RETURN_CODE 77)
endif()

# Benchmarks: built in every build so they cannot rot; run by hand.
file(GLOB QEN_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
if(benchmark_FOUND AND QEN_BENCH_SOURCES)
  add_executable(qen_bench ${QEN_BENCH_SOURCES})
  target_link_libraries(qen_bench PRIVATE qen_module benchmark::benchmark_main)
  if(spdlog_FOUND)
    target_link_libraries(qen_bench PRIVATE spdlog::spdlog)
    target_compile_definitions(qen_bench PRIVATE QEN_HAVE_SPDLOG=1)
  endif()
endif()
endif()

# Fuzz targets: one per file, clang's libFuzzer.
if(QEN_FUZZ)
  file(GLOB QEN_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${QEN_FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE qen_module)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endif()
