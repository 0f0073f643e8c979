# How code for the handheld is compiled and linked.
#
# Debugging information is DWARF 4: gdb-multiarch finds no source lines for addresses in the kernel's segments
# in the newer form.

find_program(MIPS_LINKER ld.lld-22 REQUIRED)
option(KAVRO_UBSAN "Build the kernel so that undefined behaviour traps" OFF)

set(MIPS_FLAGS
    --target=mipsel-none-elf -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0 -mno-check-zero-division
    -ffreestanding -nostdlibinc -fomit-frame-pointer -O2 -gdwarf-4 -Wno-unused-command-line-argument)
set(MIPS_CXX_FLAGS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-strict-aliasing -fno-asynchronous-unwind-tables
    -Wglobal-constructors -Wimplicit-fallthrough -Wvla -Wno-invalid-offsetof)

# Link against one of these two to be compiled as kernel code or as a user program.
add_library(kernel_flags INTERFACE)
target_compile_options(kernel_flags INTERFACE ${MIPS_FLAGS} -Os -march=mips2
                       "$<$<COMPILE_LANGUAGE:CXX>:${MIPS_CXX_FLAGS};-Wexit-time-destructors;-Wframe-larger-than=768>")
target_compile_definitions(kernel_flags INTERFACE KAVRO_KERNEL)
target_include_directories(kernel_flags INTERFACE ${PROJECT_SOURCE_DIR}/kernel/include)
if(KAVRO_UBSAN)
  target_compile_options(kernel_flags INTERFACE -fsanitize=undefined -fsanitize-trap=all)
endif()

# The ELF loader accepts only MIPS I programs. They see the kernel's ABI headers and none of its others.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/abi/kavro)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/kernel/include/kavro/abi ${PROJECT_BINARY_DIR}/abi/kavro/abi SYMBOLIC)
add_library(user_flags INTERFACE)
target_compile_options(user_flags INTERFACE ${MIPS_FLAGS} -march=mips1 -ffunction-sections -fdata-sections
                       "$<$<COMPILE_LANGUAGE:CXX>:${MIPS_CXX_FLAGS}>")
target_include_directories(user_flags INTERFACE ${PROJECT_BINARY_DIR}/abi ${PROJECT_SOURCE_DIR}/user)

# mips_link(TARGET OUTPUT OBJECTS library... [SCRIPT file] [OPTIONS option...])
# Links object libraries into one ELF file.
function(mips_link target output)
  cmake_parse_arguments(ARG "" "SCRIPT" "OBJECTS;OPTIONS" ${ARGN})
  list(TRANSFORM ARG_OBJECTS REPLACE ".+" "$<TARGET_OBJECTS:\\0>" OUTPUT_VARIABLE objects)
  if(ARG_SCRIPT)
    list(APPEND ARG_OPTIONS -T ${ARG_SCRIPT})
  endif()
  cmake_path(GET output PARENT_PATH folder)
  file(MAKE_DIRECTORY ${folder})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${MIPS_LINKER} --threads=1 ${ARG_OPTIONS} ${objects} -o ${output}
    DEPENDS ${ARG_OBJECTS} ${objects} ${ARG_SCRIPT}
    COMMENT "Linking ${target}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# kernel_image(TARGET OUTPUT [object library...])
# A boot image: the kernel's objects, and after them those of any test drivers.
function(kernel_image target output)
  mips_link(${target} ${output} OBJECTS kernel_objects ${ARGN} SCRIPT ${PROJECT_SOURCE_DIR}/kernel/arch/kernel.ld)
endfunction()

# user_program(TARGET OUTPUT SOURCES file... [OBJECTS library...] [OPTIONS option...])
# A static program with the runtime. Its own objects are the library TARGET_objects. A program's warnings
# are shown but do not stop its build, as a user who writes one expects of a compiler.
function(user_program target output)
  cmake_parse_arguments(ARG "" "" "SOURCES;OBJECTS;OPTIONS" ${ARGN})
  add_library(${target}_objects OBJECT ${ARG_SOURCES})
  target_link_libraries(${target}_objects PRIVATE user_flags)
  target_compile_options(${target}_objects PRIVATE -Wno-error)
  mips_link(${target} ${output} OBJECTS ${target}_objects ${ARG_OBJECTS} user_runtime
            SCRIPT ${PROJECT_SOURCE_DIR}/user/runtime/program.ld OPTIONS --gc-sections -z max-page-size=4096 ${ARG_OPTIONS})
endfunction()
