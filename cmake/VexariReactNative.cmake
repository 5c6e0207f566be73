# vexari_add_rn_bundle(<target> ENTRY <file> OUTPUT_DIR <dir> [BUNDLE_NAME <name>] [DEV])
# A React Native bundle made by Metro (scripts/rn-bundle) for the ios platform: <dir>/<name>
# (main.jsbundle unless named) and its assets under <dir>/assets, remade when the entry's
# folder, the project's lockfile or its Metro and Babel settings change. DEV makes a
# development bundle (__DEV__, not minified); the default is a production bundle. <target> is
# a custom target that builds it. The React Native project is bundle/ (its node_modules is
# installed there once, from the lockfile); the entry may live anywhere in the source tree and
# imports react-native from there. Metro runs one at a time (job pool `metro`).
find_program(VEXARI_NODE node)
find_program(VEXARI_NPM npm)
set_property(GLOBAL APPEND PROPERTY JOB_POOLS metro=1)

# The React Native project's packages, installed when configuring (from the lockfile, once for
# every build directory): Metro bundles with them and Yoga is built from their sources.
if(NOT VEXARI_NODE OR NOT VEXARI_NPM)
  message(FATAL_ERROR "Node.js and npm are needed for the React Native project in bundle/: run scripts/install-deps")
endif()
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/rn-install RESULT_VARIABLE vexari_rn_install)
if(NOT vexari_rn_install EQUAL 0)
  message(FATAL_ERROR "npm ci in bundle/ failed (see above); the React Native project's packages are needed")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/bundle/package-lock.json)

function(vexari_add_rn_bundle target)
  cmake_parse_arguments(RN "DEV" "ENTRY;OUTPUT_DIR;BUNDLE_NAME" "" ${ARGN})
  if(NOT RN_BUNDLE_NAME)
    set(RN_BUNDLE_NAME main.jsbundle)
  endif()
  get_filename_component(entry ${RN_ENTRY} ABSOLUTE)
  get_filename_component(entry_dir ${entry} DIRECTORY)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${entry_dir}/*.js ${entry_dir}/*.jsx ${entry_dir}/*.png
       ${entry_dir}/*.jpg ${entry_dir}/*.json)
  list(FILTER sources EXCLUDE REGEX "/node_modules/")
  if(RN_DEV)
    set(dev true)
  else()
    set(dev false)
  endif()
  set(project ${PROJECT_SOURCE_DIR}/bundle)
  add_custom_command(
    OUTPUT ${RN_OUTPUT_DIR}/${RN_BUNDLE_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/rn-bundle ${entry} ${RN_OUTPUT_DIR} ${RN_BUNDLE_NAME} ${dev}
    DEPENDS ${sources} ${project}/package-lock.json ${project}/metro.config.js ${project}/babel.config.js
            ${PROJECT_SOURCE_DIR}/scripts/rn-bundle
    COMMENT "Bundling ${RN_ENTRY} with Metro (${RN_BUNDLE_NAME}, dev=${dev})"
    JOB_POOL metro
    VERBATIM)
  add_custom_target(${target} DEPENDS ${RN_OUTPUT_DIR}/${RN_BUNDLE_NAME})
endfunction()
