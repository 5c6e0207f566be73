# vexari_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>] [LABELS <labels...>])
# One GoogleTest executable, run by CTest as one test. Sanitizer options are set here so
# that `ctest` alone runs the tests as `make test` does.
# A sanitizer report ends a program with status 86, one no program here uses for anything
# else: vexarictl's 1 means "refused", and a test that expects it must not pass on a crash.
set(VEXARI_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=0:exitcode=86"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan-suppressions.txt"
  "VEXARI_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "VEXARI_BUILD_DIR=${CMAKE_BINARY_DIR}"
)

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
