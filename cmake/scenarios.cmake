# What a folder under tests/ becomes.
#
#   *.cpp             the scenarios, one host program     build/tests/FOLDER/test_FOLDER
#   guest/NAME.cpp    a guest program                     build/tests/FOLDER/guest/NAME
#   drivers/NAME.cpp  the kernel with that test driver    build/tests/FOLDER/drivers/NAME.elf
#
# A folder that needs more (a library, a module, a second driver in an image) says so in its extra.cmake.
# tests/support/ supplies the libraries scenario_support (host), guest_support and driver_support (objects).

function(add_scenarios name)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(GLOB scenarios CONFIGURE_DEPENDS ${source}/*.cpp)
  file(GLOB guests CONFIGURE_DEPENDS ${source}/guest/*.cpp)
  file(GLOB drivers CONFIGURE_DEPENDS ${source}/drivers/*.cpp)
  file(GLOB extra CONFIGURE_DEPENDS ${source}/extra.cmake)
  # The guest programs and drivers are built even before a scenario uses them.
  if(scenarios)
    add_executable(test_${name} ${scenarios})
    set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${binary})
    target_link_libraries(test_${name} PRIVATE scenario_support)
    foreach(needed kernel user)
      if(TARGET ${needed})
        add_dependencies(test_${name} ${needed})
      endif()
    endforeach()
    gtest_discover_tests(test_${name} TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()

  foreach(file ${guests})
    cmake_path(GET file STEM stem)
    user_program(${name}_guest_${stem} ${binary}/guest/${stem} SOURCES ${file} OBJECTS guest_support)
    target_include_directories(${name}_guest_${stem}_objects PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    if(scenarios)
      add_dependencies(test_${name} ${name}_guest_${stem})
    endif()
  endforeach()

  foreach(file ${drivers})
    cmake_path(GET file STEM stem)
    set(image ${name}_driver_${stem})
    add_library(${image}_objects OBJECT ${file})
    target_link_libraries(${image}_objects PRIVATE kernel_flags)
    target_include_directories(${image}_objects PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/kernel)
    kernel_image(${image} ${binary}/drivers/${stem}.elf ${image}_objects driver_support)
    if(scenarios)
      add_dependencies(test_${name} ${image})
    endif()
  endforeach()

  if(extra)
    include(${extra})
  endif()
endfunction()

# A scenario file that speaks to the independent TCP/IP stack, which runs in the scenario program: only that
# file sees the stack's headers.
function(use_independent_stack name file)
  find_path(lwip_include lwip/tcp.h PATH_SUFFIXES lwip REQUIRED)
  find_library(lwip_library lwip REQUIRED)
  set_source_files_properties(${file} PROPERTIES INCLUDE_DIRECTORIES ${lwip_include})
  target_link_libraries(test_${name} PRIVATE ${lwip_library})
endfunction()
