# windows.cmake: the tests of the Windows build, run under Wine by ctest
# (the toolchain file makes Wine the emulator of every test program).
#
# GoogleTest is built from Debian's sources with the cross compiler. The
# unit tests are the item reader's and the Win32 layer's; the whole runs
# of both programs in a console are a POSIX test (wine_test.cpp, built by
# the Linux build) that starts the programs under Wine in a
# pseudo-terminal: give its path as VELTRA_WINE_RUNS.

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(VELTRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
add_subdirectory(${VELTRA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main)
  target_compile_options(${t} PRIVATE -w)
endforeach()
include(GoogleTest)

# The programs with a 1 ms tick, their pauses logged, the fault seam and
# the console event hook: tests count pauses without sitting through them.
veltra_program(veltra1-test 1 "VELTRA1 " 1000000)
veltra_program(veltra2-test 2 "VELTRA2 " 1000000)
# Its pauses (pause unit 0) last until a key goes down: the key tests.
veltra_program(veltra-keys-test 0 "VELTRA1 " 1000000)

add_executable(veltra_win_tests
  items_test.cpp
  record_text_test.cpp
  sha256_test.cpp
  win32_test.cpp
  harness-win32.cpp
  harness-files.cpp
  ${PROJECT_SOURCE_DIR}/run/settings.cpp
)
target_link_libraries(veltra_win_tests PRIVATE veltra_core gtest_main)
target_compile_definitions(veltra_win_tests PRIVATE VELTRA_TEST_TICK_NS=1000000)
# One ctest test per case, listed from the source: discovery would have
# to start Wine at build time.
gtest_add_tests(TARGET veltra_win_tests SOURCES items_test.cpp record_text_test.cpp sha256_test.cpp win32_test.cpp)

if(VELTRA_WINE_RUNS)
  add_test(NAME wine_runs COMMAND ${VELTRA_WINE_RUNS} $<TARGET_FILE:veltra1-test>
           $<TARGET_FILE:veltra2-test> $<TARGET_FILE:veltra1>
           $<TARGET_FILE:veltra-keys-test> ${VELTRA_WINE})
  # The sweep of every call (tools/test-windows.sh --sweep) takes far longer.
  if(NOT VELTRA_WINE_TIMEOUT)
    set(VELTRA_WINE_TIMEOUT 600)
  endif()
  set_tests_properties(wine_runs PROPERTIES TIMEOUT ${VELTRA_WINE_TIMEOUT})
endif()

# The ZIP: cpack builds it, and the check reads what it holds and runs
# both programs from it under Wine.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  # Every system call of the Win32 layer through its call layer, or named.
  add_test(NAME calls_through_the_layer COMMAND ${Python3_EXECUTABLE}
           ${CMAKE_CURRENT_SOURCE_DIR}/calls_check.py ${PROJECT_SOURCE_DIR}
           ${PROJECT_BINARY_DIR}/CMakeFiles/veltra_core.dir/win32 win32 ${CMAKE_NM})
  set(zip_wine)
  if(VELTRA_WINE)
    set(zip_wine --wine ${VELTRA_WINE})
  endif()
  add_test(NAME zip COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/zip_check.py
           --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR} --version ${PROJECT_VERSION}
           --cpack ${CMAKE_CPACK_COMMAND} --objdump ${CMAKE_OBJDUMP} ${zip_wine})
  set_tests_properties(zip PROPERTIES TIMEOUT 300)
endif()
