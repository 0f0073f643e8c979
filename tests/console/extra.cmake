# The reference terminal that judges the emulation.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
target_link_libraries(test_console PRIVATE PkgConfig::VTERM)
