# The independent stack's scenario uses the Ethernet test device of the TCP scenarios, whose far end is the
# scenario program.
use_independent_stack(${name} ${source}/independent_stack.cpp)
add_dependencies(test_${name} tcp_driver_ether_wire)
