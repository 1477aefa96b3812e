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
install(TARGETS kvora-host kvora-sim kvora-dump kvora-replay kvora-regsvr kvora-export
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

configure_file(${PROJECT_SOURCE_DIR}/cmake/kvora.pc.in ${PROJECT_BINARY_DIR}/kvora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
