# The scenarios of independent_stack.cpp speak to an independent TCP/IP stack that runs in the scenario
# program: only that file sees its headers.
find_path(lwip_include lwip/tcp.h PATH_SUFFIXES lwip REQUIRED)
find_library(lwip_library lwip REQUIRED)
set_source_files_properties(${source}/independent_stack.cpp PROPERTIES INCLUDE_DIRECTORIES ${lwip_include})
target_link_libraries(test_${name} PRIVATE ${lwip_library})
