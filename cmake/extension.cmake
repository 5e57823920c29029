# The browser extension lies in the folder "extension" beside the executable,
# where relay mode reads its manifest. The copy is redone whenever a file of
# the extension changes, and stale files do not survive it.
#
# Two pieces of third-party code go into it as the build copies it, from the
# npm packages pinned in extension-deps/package-lock.json: the Public Suffix
# List with its lookup (tldts, one self-contained ES module) and IDN
# conversion (punycode). `npm ci` installs them in the build folder, without
# running any package script.
find_program(ZEL_NPM npm REQUIRED)
set(ZEL_EXTENSION_DEPS_DIR ${CMAKE_BINARY_DIR}/extension-deps)
set(ZEL_EXTENSION_DEPS_STAMP ${CMAKE_BINARY_DIR}/extension-deps.stamp)
file(MAKE_DIRECTORY ${ZEL_EXTENSION_DEPS_DIR})
add_custom_command(
  OUTPUT ${ZEL_EXTENSION_DEPS_STAMP}
  COMMAND ${CMAKE_COMMAND} -E copy
          ${CMAKE_SOURCE_DIR}/extension-deps/package.json
          ${CMAKE_SOURCE_DIR}/extension-deps/package-lock.json
          ${ZEL_EXTENSION_DEPS_DIR}
  COMMAND ${ZEL_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${ZEL_EXTENSION_DEPS_STAMP}
  WORKING_DIRECTORY ${ZEL_EXTENSION_DEPS_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/extension-deps/package.json
          ${CMAKE_SOURCE_DIR}/extension-deps/package-lock.json
  COMMENT "Installing the extension's third-party modules (npm ci)"
  VERBATIM)

file(GLOB_RECURSE ZEL_EXTENSION_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/extension/*)
set(ZEL_EXTENSION_DIR ${CMAKE_BINARY_DIR}/extension)
set(ZEL_EXTENSION_STAMP ${CMAKE_BINARY_DIR}/extension.stamp)
set(ZEL_EXTENSION_MODULES ${ZEL_EXTENSION_DEPS_DIR}/node_modules)
set(ZEL_EXTENSION_VENDOR ${ZEL_EXTENSION_DIR}/lib/vendor)
add_custom_command(
  OUTPUT ${ZEL_EXTENSION_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEL_EXTENSION_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/extension ${ZEL_EXTENSION_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEL_EXTENSION_VENDOR}
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEL_EXTENSION_MODULES}/tldts/dist/index.esm.min.js
          ${ZEL_EXTENSION_VENDOR}/tldts.js
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEL_EXTENSION_MODULES}/tldts/LICENSE
          ${ZEL_EXTENSION_VENDOR}/tldts.LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEL_EXTENSION_MODULES}/punycode/punycode.es6.js
          ${ZEL_EXTENSION_VENDOR}/punycode.js
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEL_EXTENSION_MODULES}/punycode/LICENSE-MIT.txt
          ${ZEL_EXTENSION_VENDOR}/punycode.LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E touch ${ZEL_EXTENSION_STAMP}
  DEPENDS ${ZEL_EXTENSION_FILES} ${ZEL_EXTENSION_DEPS_STAMP}
  COMMENT "Copying the browser extension beside the executable"
  VERBATIM)
add_custom_target(zel_extension ALL DEPENDS ${ZEL_EXTENSION_STAMP})
add_dependencies(zel-tunnel zel_extension)

# Unit tests of the extension's own logic, with Node's test runner. They do
# not depend on the C++ build, so only the native build runs them, against
# the extension as the build copied it (with its third-party modules).
if(NOT WIN32)
  find_program(ZEL_NODE node REQUIRED)
  file(GLOB ZEL_EXTENSION_UNIT_TESTS CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tests/browser/extension_*.test.mjs)
  add_test(NAME extension_unit COMMAND ${ZEL_NODE} --test ${ZEL_EXTENSION_UNIT_TESTS}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/browser)
  set_tests_properties(extension_unit PROPERTIES LABELS unit
                       ENVIRONMENT ZEL_EXTENSION_DIR=${ZEL_EXTENSION_DIR})
endif()
