# Sanitizer builds, applied to every target of the tree (the test helpers and
# GoogleTest included, so no uninstrumented code mixes with instrumented code).
#
# ZEL_SANITIZE: AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer. Every report ends the process
# (-fno-sanitize-recover), so a test cannot pass over one.
#
# ZEL_FUZZ: the same sanitizers for clang's libFuzzer, with the coverage
# instrumentation that the fuzzer needs in every library it drives.
#
# ZEL_TSAN: ThreadSanitizer. The Windows build serves its connections on
# several threads (net/io_threads.hpp); this build's tests run the relay on
# four threads (ZEL_IO_THREADS) and check what they share.
if((ZEL_SANITIZE OR ZEL_FUZZ OR ZEL_TSAN) AND WIN32)
  message(FATAL_ERROR "Sanitizer and fuzz builds are native builds only")
endif()
if(ZEL_TSAN AND (ZEL_SANITIZE OR ZEL_FUZZ))
  message(FATAL_ERROR "ZEL_TSAN cannot be combined with ZEL_SANITIZE or ZEL_FUZZ")
endif()
if(ZEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(ZEL_SANITIZE OR ZEL_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if((ZEL_SANITIZE OR ZEL_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's UBSan writes to UBSAN_OPTIONS' log_path only when its runtime is
  # linked statically; otherwise its reports go to standard error alone, where
  # a test that does not show the program's output would lose them.
  add_link_options(-static-libasan -static-libubsan)
endif()
if(ZEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZEL_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Clang 14 cannot build UBSan's "function" check (calls through a function
  # pointer of the wrong type) into coroutines: the split coroutine bodies end
  # in "Cannot represent a difference across sections". The check is left out
  # of the fuzz build only; GCC's sanitizer build has no such check anyway.
  add_compile_options(-fno-sanitize=function)
endif()

# Each test of the sanitizer build writes its reports into one folder, which a
# set-up test empties first and a clean-up test checks last. The options also
# halt at the first report of any kind. Called at the end of each folder that
# adds tests (a test's properties can only be set where it was added).
set(ZEL_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
function(zel_sanitizer_tests)
  if(NOT ZEL_SANITIZE AND NOT ZEL_TSAN)
    return()
  endif()
  set(dir ${ZEL_SANITIZER_REPORTS})
  # ZEL_SANITIZED tells the tests which checks the binary carries.
  if(ZEL_TSAN)
    set(env
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=${dir}/report"
      "ZEL_SANITIZED=thread"
      # The adapter view stays on, as in production, so its cached path
      # runs under the tool; tests/CMakeLists.txt runs the dial-heavy tests
      # once more with it off, every dial through the reading thread.
      "ZEL_IO_THREADS=4")
  else()
    set(env
      "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=${dir}/report"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=${dir}/report"
      "LSAN_OPTIONS=log_path=${dir}/report"
      "ZEL_SANITIZED=address,undefined")
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  list(REMOVE_ITEM tests sanitizer_reports_reset sanitizer_reports)
  foreach(t IN LISTS tests)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${env})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED sanitizer_reports)
  endforeach()
endfunction()

if(ZEL_SANITIZE OR ZEL_TSAN)
  add_test(NAME sanitizer_reports_reset
           COMMAND ${CMAKE_COMMAND} -DMODE=reset -DDIR=${ZEL_SANITIZER_REPORTS}
                   -P ${CMAKE_SOURCE_DIR}/cmake/sanitizer_reports.cmake)
  add_test(NAME sanitizer_reports
           COMMAND ${CMAKE_COMMAND} -DMODE=check -DDIR=${ZEL_SANITIZER_REPORTS}
                   -P ${CMAKE_SOURCE_DIR}/cmake/sanitizer_reports.cmake)
  set_tests_properties(sanitizer_reports_reset PROPERTIES FIXTURES_SETUP sanitizer_reports)
  set_tests_properties(sanitizer_reports PROPERTIES FIXTURES_CLEANUP sanitizer_reports)
endif()
