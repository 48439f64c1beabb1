# Shared build settings and helpers for every folder.

add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wno-missing-field-initializers)
if(TARNWICK_WERROR)
  add_compile_options(-Werror)
endif()

# The programs run with privileges (tarnwickd) or next to them: built as Debian hardens its
# packages (fortified libc calls, stack protector, read-only relocations bound at start).
option(TARNWICK_HARDEN "Build with Debian's hardening flags" ON)
if(TARNWICK_HARDEN AND NOT WIN32 AND TARNWICK_SANITIZE STREQUAL "" AND NOT TARNWICK_FUZZ)
  add_compile_options(-fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

if(TARNWICK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With the sanitizers g++ 12 sees uninitialised members inside libstdc++'s own std::regex
    # and std::function where there are none; the normal build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(TARNWICK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARNWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNWICK_SANITIZE must be '', 'address' or 'thread'")
endif()

if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnwick_sources(<var> <dir>...): the .cpp files of the folders, without fuzz targets and
# program entry points (files named *_fuzz.cpp or *_main.cpp).
function(tarnwick_sources var)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  list(FILTER all EXCLUDE REGEX "_(fuzz|main)\\.cpp$")
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# tarnwick_fuzz(<name> <source> <libs>...): a libFuzzer target, built only with TARNWICK_FUZZ.
# It is registered as a test (label "fuzz") that runs for a short, bounded time.
function(tarnwick_fuzz name source)
  if(NOT TARNWICK_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all ${name})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=1 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
