# Installation: the control's shared library, the tools, the launcher (its own folder installs
# it with its desktop entry and icon), the headers and static libraries a C++ host builds
# against, a CMake package configuration and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(kvora_install_libraries
  kvora_platform kvora_platform_ui kvora_com kvora_geodesy kvora_recording kvora_state kvora_bytes
  kvora_gps kvora_echo kvora_serial kvora_control)
install(TARGETS ${kvora_install_libraries} EXPORT kvoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ComKVORAax LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(kvora_programs kvora-host kvora-sim kvora-dump kvora-replay kvora-regsvr kvora-export)
install(TARGETS ${kvora_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# kvora-export's GIS subcommands, which it finds relative to itself (export/gis/module.hpp).
install(TARGETS kvora-export-gis LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kvora)

# Manual pages, one a program, made by help2man from the program's own --help and --version:
# the help text is their one source, but for the EXIT STATUS, ENVIRONMENT and FILES sections
# that docs/man/PROGRAM.h2m adds.
find_program(KVORA_HELP2MAN help2man)
if(KVORA_HELP2MAN)
  set(kvora_man_pages)
  set(kvora-host_purpose "drive the kvora control from options, a session script or typed commands")
  set(kvora-sim_purpose "simulate a SiRF or Garmin receiver or an echo sounder on a pseudo-terminal")
  set(kvora-dump_purpose "list and check the records of a kvora survey data file")
  set(kvora-replay_purpose "feed a receiver capture through the control's decoders")
  set(kvora-regsvr_purpose "register a COM server library in the kvora registry hive")
  set(kvora-export_purpose "export kvora recordings for post-processors, GIS and CAD programs")
  foreach(program ${kvora_programs})
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    set(sections ${PROJECT_SOURCE_DIR}/docs/man/${program}.h2m)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${KVORA_HELP2MAN} --no-info --no-discard-stderr --section=1
        --source=kvora "--name=${${program}_purpose}" --include=${sections} --output=${page}
        $<TARGET_FILE:${program}>
      DEPENDS ${program} ${sections}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND kvora_man_pages ${page})
  endforeach()
  add_custom_target(kvora_man_pages ALL DEPENDS ${kvora_man_pages})
  if(KVORA_BUILD_TESTS)
    add_test(NAME man_pages_have_exit_status_environment_and_files
      COMMAND ${CMAKE_COMMAND} "-DPAGES=${kvora_man_pages}"
        -P ${PROJECT_SOURCE_DIR}/tests/install/man_sections.cmake)
  endif()
  install(FILES ${kvora_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: the manual pages are not made (scripts/bootstrap installs it)")
endif()

# Headers keep their folder: #include "control/com_kvora_c.hpp" under include/kvora.
foreach(dir control serial gps geodesy recording echo state bytes platform)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvora/${dir}
    FILES_MATCHING PATTERN "*.hpp")
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/ComKVORAax.idl ${PROJECT_SOURCE_DIR}/resources/ComKVORAc.rgs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kvora)

set(kvora_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvora)
install(EXPORT kvoraTargets NAMESPACE kvora:: DESTINATION ${kvora_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvoraConfig.cmake INSTALL_DESTINATION ${kvora_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvoraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvoraConfig.cmake ${PROJECT_BINARY_DIR}/kvoraConfigVersion.cmake
  DESTINATION ${kvora_cmake_dir})

# The .pc file finds the prefix from its own folder: the way up from libdir/pkgconfig.
file(RELATIVE_PATH kvora_pc_to_prefix /kvora-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /kvora-prefix)
string(REGEX REPLACE "/$" "" kvora_pc_to_prefix "${kvora_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvora.pc.in ${PROJECT_BINARY_DIR}/kvora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
