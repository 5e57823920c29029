# The Windows product: the exe's own resources, and the ZIP a user unpacks.

# ------------------------------------------------------------ resources
# Icon, application manifest and version information, compiled by windres
# into an object of their own (the C++ compile options stay off windres's
# command line) and linked into the exe.
enable_language(RC)
find_program(ZEL_PYTHON python3 REQUIRED)
set(ZEL_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(ZEL_VERSION_QUAD
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/zel-tunnel.rc.in
               ${ZEL_RESOURCE_DIR}/zel-tunnel.rc @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/zel-tunnel.manifest.in
               ${ZEL_RESOURCE_DIR}/zel-tunnel.manifest @ONLY)
add_custom_command(
  OUTPUT ${ZEL_RESOURCE_DIR}/zel-tunnel.ico
  COMMAND ${ZEL_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/exe-icon.py ${ZEL_RESOURCE_DIR}/zel-tunnel.ico
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/exe-icon.py ${CMAKE_SOURCE_DIR}/scripts/extension-icons.py
  COMMENT "Drawing the exe's icon from the extension's artwork"
  VERBATIM)
set_source_files_properties(${ZEL_RESOURCE_DIR}/zel-tunnel.rc PROPERTIES
  OBJECT_DEPENDS "${ZEL_RESOURCE_DIR}/zel-tunnel.ico;${ZEL_RESOURCE_DIR}/zel-tunnel.manifest")
add_library(zel_resources OBJECT ${ZEL_RESOURCE_DIR}/zel-tunnel.rc)
target_include_directories(zel_resources PRIVATE ${ZEL_RESOURCE_DIR})
target_link_libraries(zel-tunnel PRIVATE zel_resources)

# ------------------------------------------------------------ the package
# zel-tunnel-<version>-windows.zip: the executable, the extension folder
# beside it, README.txt and SHA256SUMS, in one top folder. The ZIP is written
# by scripts/windows-package.py, entries in a fixed order with the commit's
# time, so that two builds of one commit give the same bytes; the exe is
# signed first when a certificate is named in the environment
# (ZEL_SIGN_PKCS12, ZEL_SIGN_PASSWORD_FILE, ZEL_SIGN_TIMESTAMP_URL).
# Tunnel.ps1 is not built here and is not part of it.
configure_file(${CMAKE_SOURCE_DIR}/packaging/README.txt
               ${CMAKE_BINARY_DIR}/package-files/README.txt @ONLY)
set(ZEL_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/package/zel-tunnel-${PROJECT_VERSION}-windows.zip)
set(ZEL_PACKAGE_COMMAND
    ${ZEL_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/windows-package.py
    --version ${PROJECT_VERSION}
    --exe $<TARGET_FILE:zel-tunnel>
    --extension ${ZEL_EXTENSION_DIR}
    --readme ${CMAKE_BINARY_DIR}/package-files/README.txt
    --source ${CMAKE_SOURCE_DIR})
add_custom_target(zel_package
  COMMAND ${ZEL_PACKAGE_COMMAND} --out ${ZEL_PACKAGE_ZIP}
  COMMENT "Packing ${ZEL_PACKAGE_ZIP}"
  VERBATIM)
add_dependencies(zel_package zel-tunnel zel_extension)

# pefile, which reads the exe's resources back, is Debian's: the system
# Python sees it where another python3 on the PATH may not.
find_program(ZEL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# The test command builds the archive and checks what it holds.
add_test(NAME package_zip
         COMMAND ${ZEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/check_package.py
                 ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${ZEL_PACKAGE_ZIP}
                 ${ZEL_EXTENSION_DIR} ${PROJECT_VERSION})
add_test(NAME exe_resources
         COMMAND ${ZEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/check_exe_resources.py
                 $<TARGET_FILE:zel-tunnel> ${PROJECT_VERSION})
set_tests_properties(package_zip exe_resources PROPERTIES LABELS unit)
# Signs a package with a throwaway certificate and runs the signed exe.
add_test(NAME package_signing
         COMMAND ${ZEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/check_signing.py ${ZEL_PACKAGE_COMMAND})
set_tests_properties(package_signing PROPERTIES
  LABELS integration
  TIMEOUT 600
  ENVIRONMENT "ZEL_BIN=$<TARGET_FILE:zel-tunnel>;ZEL_FLAVOR=wine;ZEL_BUILD_DIR=${CMAKE_BINARY_DIR};ZEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/harness;PYTHONDONTWRITEBYTECODE=1")
