# Bare-metal programs: bare/NAME.cpp, with the runtime, becomes build/tests/board/bare/NAME.elf. They run on
# the board without a kernel, in kernel mode, and report with <support/check.h>.
add_library(bare_flags INTERFACE)
target_compile_options(bare_flags INTERFACE ${MIPS_FLAGS} -march=mips2
                       "$<$<COMPILE_LANGUAGE:CXX>:${MIPS_CXX_FLAGS}>")
target_include_directories(bare_flags INTERFACE ${source} ${source}/runtime ${PROJECT_SOURCE_DIR}/tests)

add_library(bare_runtime OBJECT ${source}/runtime/start.S ${source}/runtime/bare.cpp)
target_link_libraries(bare_runtime PRIVATE bare_flags)
# The kernel's 64-bit division helpers are plain code; the workload needs them too.
add_library(bare_division OBJECT ${PROJECT_SOURCE_DIR}/kernel/lib/divide.cpp)
target_link_libraries(bare_division PRIVATE kernel_flags)

file(GLOB bare_programs CONFIGURE_DEPENDS ${source}/bare/*.cpp)
foreach(file ${bare_programs})
  cmake_path(GET file STEM stem)
  add_library(bare_${stem}_objects OBJECT ${file})
  target_link_libraries(bare_${stem}_objects PRIVATE bare_flags)
  mips_link(bare_${stem} ${binary}/bare/${stem}.elf OBJECTS bare_${stem}_objects bare_runtime bare_division guest_support
            SCRIPT ${source}/bare.ld)
  add_dependencies(test_${name} bare_${stem})
endforeach()
