# cmake --install: the programs, libkestrum.so with its header and pkg-config file, demo_common.
include(GNUInstallDirs)

# Installed programs find the installed libkestrum.so beside them.
set(demo_install_rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# A device's own platform library is the device's to install.
if(NOT KESTRUM_PLATFORM_DIR)
  install(TARGETS kestrum LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/kestrum
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          PATTERN "kestrum_test_control.h" EXCLUDE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrum.pc.in ${CMAKE_BINARY_DIR}/kestrum.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/kestrum.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
install(TARGETS demo_common ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/common/demo_common.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

foreach(app_dir IN LISTS demo_apps)
  get_filename_component(app ${app_dir} NAME)
  if(TARGET ${app})
    set_target_properties(${app} PROPERTIES INSTALL_RPATH "${demo_install_rpath}")
    install(TARGETS ${app} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
