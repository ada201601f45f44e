# Flags for project code only; third-party headers come in as SYSTEM includes.
add_library(qnl_options INTERFACE)
target_compile_options(qnl_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(QNL_WERROR)
  target_compile_options(qnl_options INTERFACE -Werror)
endif()
if(QNL_SANITIZE)
  target_compile_options(qnl_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(qnl_options INTERFACE -fsanitize=address,undefined)
endif()

# Adds every *_test.cpp file in the calling directory as its own GoogleTest
# executable linked with the given libraries.
function(qnl_add_tests)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARGN} qnl_test_support GTest::gtest GTest::gtest_main qnl_options)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

option(QNL_FUZZ "Instrument project code for libFuzzer (clang only)" OFF)
if(QNL_FUZZ)
  target_compile_options(qnl_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(qnl_options INTERFACE -fsanitize=address,undefined)
endif()
