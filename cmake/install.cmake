# cmake --install: the shared library, the static C++ API, the headers, a CMake package
# (find_package(exlatent) gives exlatent::exlatent, the C functions, and
# exlatent::cpp, the C++ API) and pkg-config files exlatent and exlatent_cpp.
include(CMakePackageConfigHelpers)

install(TARGETS exlatent exlatent_cpp EXPORT exlatentTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/exlatent.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/exlatent/exlatent.hpp include/exlatent/order.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/exlatent)
set_target_properties(exlatent_cpp PROPERTIES EXPORT_NAME cpp)

set(EXLATENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/exlatent)
install(EXPORT exlatentTargets NAMESPACE exlatent:: DESTINATION ${EXLATENT_CMAKE_DIR})
configure_package_config_file(cmake/exlatentConfig.cmake.in
  ${PROJECT_BINARY_DIR}/exlatentConfig.cmake INSTALL_DESTINATION ${EXLATENT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/exlatentConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/exlatentConfig.cmake
  ${PROJECT_BINARY_DIR}/exlatentConfigVersion.cmake DESTINATION ${EXLATENT_CMAKE_DIR})

configure_file(cmake/exlatent.pc.in ${PROJECT_BINARY_DIR}/exlatent.pc @ONLY)
configure_file(cmake/exlatent_cpp.pc.in ${PROJECT_BINARY_DIR}/exlatent_cpp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/exlatent.pc ${PROJECT_BINARY_DIR}/exlatent_cpp.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
