# The public header is for C and C++ hosts of any age: it must compile in the
# strict older dialects too. A failure here fails the build.
set(QEN_HEADER_C_DIALECTS 90 99 11)
set(QEN_HEADER_CXX_DIALECTS 98 11)
foreach(std ${QEN_HEADER_C_DIALECTS})
  add_library(qen_header_c${std} OBJECT ${PROJECT_SOURCE_DIR}/tests/header/header_in_c.c)
  set_target_properties(qen_header_c${std} PROPERTIES C_STANDARD ${std} C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF)
  target_include_directories(qen_header_c${std} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(qen_header_c${std} PRIVATE -Wall -Wextra -pedantic-errors -Werror)
endforeach()
foreach(std ${QEN_HEADER_CXX_DIALECTS})
  add_library(qen_header_cxx${std} OBJECT ${PROJECT_SOURCE_DIR}/tests/header/header_in_cxx.cpp)
  set_target_properties(qen_header_cxx${std} PROPERTIES CXX_STANDARD ${std}
    CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_include_directories(qen_header_cxx${std} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(qen_header_cxx${std} PRIVATE -Wall -Wextra -pedantic-errors -Werror)
endforeach()
