# The kernel again, built so that undefined behaviour traps: the campaigns run on it as well.
get_target_property(checking_sources kernel_objects SOURCES)
add_library(soak_checking_kernel_objects OBJECT ${checking_sources})
target_link_libraries(soak_checking_kernel_objects PRIVATE kernel_flags)
target_compile_options(soak_checking_kernel_objects PRIVATE -fsanitize=undefined -fsanitize-trap=all)
target_include_directories(soak_checking_kernel_objects PRIVATE ${PROJECT_BINARY_DIR}/kernel)
mips_link(soak_checking_kernel ${binary}/kavro-ubsan.elf OBJECTS soak_checking_kernel_objects
          SCRIPT ${PROJECT_SOURCE_DIR}/kernel/arch/kernel.ld OPTIONS --warn-unresolved-symbols)
add_dependencies(test_${name} soak_checking_kernel)
