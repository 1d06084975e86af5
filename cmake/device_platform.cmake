# A device's own platform library in place of the stand-in: KESTRUM_PLATFORM_DIR holds include/
# (kestrum/kestrum.h) and lib/libkestrum.so. The programs and demo_common link it as they link the
# stand-in, through the target kestrum.
set(kestrum_header ${KESTRUM_PLATFORM_DIR}/include/kestrum/kestrum.h)
set(kestrum_library ${KESTRUM_PLATFORM_DIR}/lib/libkestrum.so)
foreach(required IN ITEMS ${kestrum_header} ${kestrum_library})
  if(NOT EXISTS ${required})
    message(FATAL_ERROR "KESTRUM_PLATFORM_DIR=${KESTRUM_PLATFORM_DIR}: ${required} does not exist")
  endif()
endforeach()

add_library(kestrum SHARED IMPORTED GLOBAL)
set_target_properties(kestrum PROPERTIES
  IMPORTED_LOCATION ${kestrum_library}
  INTERFACE_INCLUDE_DIRECTORIES ${KESTRUM_PLATFORM_DIR}/include
  # The libraries libkestrum.so itself needs usually lie beside it.
  INTERFACE_LINK_OPTIONS "LINKER:-rpath-link,${KESTRUM_PLATFORM_DIR}/lib")
message(STATUS "Platform library: ${kestrum_library} (no stand-in, no tests)")
