# The headers run on the kernel that traps undefined behaviour too, which the soak folder builds.
add_dependencies(test_${name} soak_checking_kernel)
