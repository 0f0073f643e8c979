use_independent_stack(${name} ${source}/independent_stack.cpp)
