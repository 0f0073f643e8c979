# The loadable modules that the scenarios load: each source becomes one relocatable object, built as kernel
# code with long calls, since modules lie out of jump range of the kernel.
file(GLOB loadable CONFIGURE_DEPENDS ${source}/loadable/*.cpp)
foreach(file ${loadable})
  cmake_path(GET file STEM stem)
  add_library(modules_loadable_${stem} OBJECT ${file})
  target_link_libraries(modules_loadable_${stem} PRIVATE kernel_flags)
  target_compile_options(modules_loadable_${stem} PRIVATE -mlong-calls -fno-common -g0)
  set(output ${binary}/loadable/${stem}.o)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${binary}/loadable
    COMMAND ${MIPS_LINKER} -r -o ${output} $<TARGET_OBJECTS:modules_loadable_${stem}>
    DEPENDS modules_loadable_${stem} $<TARGET_OBJECTS:modules_loadable_${stem}>
    COMMAND_EXPAND_LISTS)
  add_custom_target(modules_loadable_${stem}_object DEPENDS ${output})
  add_dependencies(test_${name} modules_loadable_${stem}_object)
endforeach()
