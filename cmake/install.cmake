# cmake --install: the shared library, the static C++ API, the headers, a CMake package
# (find_package(exlatent) gives exlatent::exlatent, the C functions, and
# exlatent::cpp, the C++ API), pkg-config files exlatent and exlatent_cpp, and
# the licence (MIT) in the documentation folder.
include(CMakePackageConfigHelpers)

install(TARGETS exlatent exlatent_cpp EXPORT exlatentTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/exlatent.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/exlatent/exlatent.hpp include/exlatent/order.hpp include/exlatent/reduction.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/exlatent)
set_target_properties(exlatent_cpp PROPERTIES EXPORT_NAME cpp)

set(EXLATENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/exlatent)
install(EXPORT exlatentTargets NAMESPACE exlatent:: DESTINATION ${EXLATENT_CMAKE_DIR})
configure_package_config_file(cmake/exlatentConfig.cmake.in
  ${PROJECT_BINARY_DIR}/exlatentConfig.cmake INSTALL_DESTINATION ${EXLATENT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/exlatentConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/exlatentConfig.cmake
  ${PROJECT_BINARY_DIR}/exlatentConfigVersion.cmake DESTINATION ${EXLATENT_CMAKE_DIR})

# The pkg-config files name their prefix relative to where they are installed
# (${pcfiledir}), so an install moved to or made under any prefix stays right
# without --define-variable. Absolute install directories are kept as given.
set(EXLATENT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${EXLATENT_PC_DIR}")
  set(EXLATENT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH to_prefix "/exlatent-prefix/${EXLATENT_PC_DIR}" "/exlatent-prefix")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(EXLATENT_PC_PREFIX "\${pcfiledir}/${to_prefix}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(EXLATENT_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(EXLATENT_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(cmake/exlatent.pc.in ${PROJECT_BINARY_DIR}/exlatent.pc @ONLY)
configure_file(cmake/exlatent_cpp.pc.in ${PROJECT_BINARY_DIR}/exlatent_cpp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/exlatent.pc ${PROJECT_BINARY_DIR}/exlatent_cpp.pc
  DESTINATION ${EXLATENT_PC_DIR})

# The licence travels with every install.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
