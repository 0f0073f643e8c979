# The hash cores are plain code: the scenario program also runs them on the host, beside the host's tools.
add_library(chardev_host_hashes OBJECT ${PROJECT_SOURCE_DIR}/kernel/chardev/sha1.cpp
                                       ${PROJECT_SOURCE_DIR}/kernel/chardev/half_md4.cpp)
target_include_directories(chardev_host_hashes PRIVATE ${PROJECT_SOURCE_DIR}/kernel/include)
target_compile_options(chardev_host_hashes PRIVATE -fsanitize=undefined -fsanitize-trap=all)
target_link_libraries(test_${name} PRIVATE chardev_host_hashes -fsanitize=undefined -fsanitize-trap=all)
