# vexari_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>] [LABELS <labels...>])
# One GoogleTest executable, run by CTest as one test. Sanitizer options are set here so
# that `ctest` alone runs the tests as `make test` does.
# A sanitizer report ends a program with status 86, one no program here uses for anything
# else: vexarictl's 1 means "refused", and a test that expects it must not pass on a crash.
#
# The sanitizers' suppression files live in tests/sanitizers/ and reach every run from here:
# ctest's environment below, and <build>/sanitizer-env, which runs a program with the same
# options (the fuzz targets' runs in `make fuzz`). Each line there names the library functions
# that own a report and says why it is not ours.
set(VEXARI_SANITIZER_DIR ${PROJECT_SOURCE_DIR}/tests/sanitizers)
set(VEXARI_LSAN_OPTIONS "suppressions=${VEXARI_SANITIZER_DIR}/lsan.supp")
# halt_on_error: the first race ends the test. second_deadlock_stack: both stacks of a lock
# inversion. die_after_fork=0: the log's test starts a thread in a forked child on purpose (a
# child of a process with queue workers must still log), which ThreadSanitizer refuses by
# default.
set(VEXARI_TSAN_OPTIONS
    "suppressions=${VEXARI_SANITIZER_DIR}/tsan.supp:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0")
set(VEXARI_ASAN_OPTIONS
    "detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=0:exitcode=86")
set(VEXARI_TEST_ENV
  "ASAN_OPTIONS=${VEXARI_ASAN_OPTIONS}"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86"
  "LSAN_OPTIONS=${VEXARI_LSAN_OPTIONS}"
  "VEXARI_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "VEXARI_BUILD_DIR=${CMAKE_BINARY_DIR}"
)
set(VEXARI_SANITIZER_ENV_SCRIPT "export LSAN_OPTIONS='${VEXARI_LSAN_OPTIONS}'\n")
if(VEXARI_FUZZ)
  # Full allocation stacks: the script engine's leak at exit is known by a function only such
  # a stack shows (tests/sanitizers/lsan.supp).
  string(APPEND VEXARI_SANITIZER_ENV_SCRIPT "export ASAN_OPTIONS='fast_unwind_on_malloc=0'\n")
endif()
if(VEXARI_TSAN)
  # The engine's concurrent collector stops the script thread with a signal and waits for it;
  # ThreadSanitizer holds a signal back until the thread next calls an intercepted function,
  # and the engine's allocator spins without one while the collector holds its lock, so the
  # collector and the script thread would wait on each other for ever. The collector runs on
  # the script thread in this build.
  list(APPEND VEXARI_TEST_ENV "TSAN_OPTIONS=${VEXARI_TSAN_OPTIONS}" "JSC_useConcurrentGC=false")
  string(APPEND VEXARI_SANITIZER_ENV_SCRIPT
         "export TSAN_OPTIONS='${VEXARI_TSAN_OPTIONS}'\nexport JSC_useConcurrentGC=false\n")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/sanitizer-env
     "#!/bin/sh\n# Made by CMake: runs a program with this build's sanitizer options.\n${VEXARI_SANITIZER_ENV_SCRIPT}exec \"$@\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/sanitizer-env
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(vexari_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${VEXARI_TEST_ENV};${T_ENV}"
    TIMEOUT 600
    LABELS "${T_LABELS}")
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# Everything the tests labelled "tsan" run (`make test-tsan` builds only this).
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# vexari_write_test_bundle(<dir>)
# An app bundle for tests: an Info.plist with the version and no build settings, so keys
# come only from what each test sets in the environment.
function(vexari_write_test_bundle dir)
  file(WRITE ${dir}/Info.plist
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\">
<dict>
	<key>CFBundleShortVersionString</key>
	<string>${PROJECT_VERSION}</string>
</dict>
</plist>
")
endfunction()
