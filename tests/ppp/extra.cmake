# The framing check and the header compressor are plain code: the scenario program also runs them on the
# host, under its sanitizer.
add_library(ppp_host_code OBJECT ${CMAKE_CURRENT_LIST_DIR}/host/harness.cpp
                                 ${PROJECT_SOURCE_DIR}/kernel/net/ppp/vj_compress.cpp
                                 ${PROJECT_SOURCE_DIR}/kernel/net/ppp/fcs_table.cpp)
target_include_directories(ppp_host_code PRIVATE ${PROJECT_SOURCE_DIR}/kernel/include)
target_compile_options(ppp_host_code PRIVATE -fsanitize=undefined -fsanitize-trap=all)
target_compile_options(test_${name} PRIVATE -D_GLIBCXX_ASSERTIONS)
target_link_libraries(test_${name} PRIVATE ppp_host_code -fsanitize=undefined -fsanitize-trap=all)
