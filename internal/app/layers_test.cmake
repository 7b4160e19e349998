# The layer check on a small tree of its own: internal/low, and
# internal/high that links it. A file of low that reaches high, in any
# spelling, directly or through a header of its own, fails its build naming
# the file and the include; high including low, and low including only
# itself, build. A header of low that reaches high fails the build of high
# that reads it. A test of low that links high, or side beside it, fails
# the configuration.
# Run with -DMODULE=<cmake/layers.cmake> -DWORK=<folder> -DCXX=<compiler>
# -DGENERATOR=<generator> -DMAKE=<make program>.
file(REMOVE_RECURSE ${WORK})
set(src ${WORK}/src)
set(bin ${WORK}/build)
file(MAKE_DIRECTORY ${src}/internal/low ${src}/internal/high ${src}/internal/side)
file(WRITE ${src}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(layers LANGUAGES CXX)
include_directories(\${CMAKE_SOURCE_DIR})
include(${MODULE})
add_subdirectory(internal/low)
add_subdirectory(internal/high)
add_subdirectory(internal/side)
luram_check_layers(ROOT \${CMAKE_SOURCE_DIR} TESTS \${LOW_TEST})
")
file(WRITE ${src}/internal/low/CMakeLists.txt "add_library(luram_low STATIC low.cpp)
if(LOW_TEST)
  add_executable(low_test low_test.cpp)
  target_link_libraries(low_test PRIVATE \${LOW_TEST_LINKS})
endif()
")
file(WRITE ${src}/internal/low/low_test.cpp "int main() { return 0; }\n")
file(WRITE ${src}/internal/high/CMakeLists.txt
  "add_library(luram_high STATIC high.cpp)\ntarget_link_libraries(luram_high PUBLIC luram_low)\n")
file(WRITE ${src}/internal/high/high.h "#pragma once\ninline int High() { return 2; }\n")
file(WRITE ${src}/internal/high/high.cpp
  "#include \"internal/high/high.h\"\n#include \"../low/low.h\"\nint HighPlusLow() { return High() + Low(); }\n")
file(WRITE ${src}/internal/side/CMakeLists.txt "add_library(luram_side STATIC side.cpp)\n")
file(WRITE ${src}/internal/side/side.cpp "int Side() { return 3; }\n")
file(WRITE ${src}/internal/low/low.h "#pragma once\ninline int Low() { return 1; }\n")
file(WRITE ${src}/internal/low/low.cpp "#include \"internal/low/low.h\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE} -DCMAKE_CXX_COMPILER=${CXX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the small tree does not configure:\n${out}")
endif()

function(build target)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin} --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

build(luram_high)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a library including its own folder and one it links was refused:\n${out}")
endif()

# Each case: the text of low.cpp, the file the refusal names, and the
# include line it names. The header of the transitive case is rewritten
# each time.
set(cases
  "angle brackets|#include <internal/high/high.h>\n|internal/low/low.cpp|#include <internal/high/high.h>"
  "up and across|#include \"../high/high.h\"\n|internal/low/low.cpp|#include \"../high/high.h\""
  "doubled slash|#include \"internal//high/high.h\"\n|internal/low/low.cpp|#include \"internal//high/high.h\""
  "dot folder|#include \"./internal/high/high.h\"\n|internal/low/low.cpp|#include \"./internal/high/high.h\""
  "plain|  #  include \"internal/high/high.h\"\n|internal/low/low.cpp|#  include \"internal/high/high.h\""
  "through its own header|#include \"internal/low/reach.h\"\n|internal/low/reach.h|#include \"../high/high.h\"")
file(WRITE ${src}/internal/low/reach.h "#pragma once\n#include \"../high/high.h\"\n")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 text)
  list(GET case 2 file)
  list(GET case 3 line)
  string(REPLACE "\\n" "\n" text "${text}")
  file(WRITE ${src}/internal/low/low.cpp "// ${name}\n${text}int LowOnly() { return 0; }\n")
  build(luram_low)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: low built though it reaches high:\n${out}")
  endif()
  string(FIND "${out}" "${file}: ${line} reads internal/high/high.h" at)
  if(at LESS 0)
    message(FATAL_ERROR "${name}: the refusal does not name ${file} and its include:\n${out}")
  endif()
  if(EXISTS ${bin}/internal/low/CMakeFiles/luram_low.dir/low.cpp.o)
    message(FATAL_ERROR "${name}: the refused unit's object file was left behind")
  endif()
endforeach()

# A header of low that only high reads is held to low's rule all the same.
file(WRITE ${src}/internal/low/only.h "#pragma once\n#include <internal/high/high.h>\n")
file(WRITE ${src}/internal/high/high.cpp "#include \"internal/low/only.h\"\nint HighOnly() { return High(); }\n")
build(luram_high)
string(FIND "${out}" "internal/low/only.h: #include <internal/high/high.h> reads internal/high/high.h" at)
if(rc EQUAL 0 OR at LESS 0)
  message(FATAL_ERROR "a header of low that reaches high, read only by high, was not refused by name:\n${out}")
endif()
file(WRITE ${src}/internal/high/high.cpp "#include \"internal/high/high.h\"\nint HighOnly() { return High(); }\n")

# A comment that spells an include is no include; low builds again once the
# reach is gone.
file(WRITE ${src}/internal/low/low.cpp
  "#include \"internal/low/low.h\"\n// #include \"internal/high/high.h\"\nint LowOnly() { return Low(); }\n")
build(luram_low)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "low refused once it includes only itself:\n${out}")
endif()

# A test of low may link low, not high, which is built on it, nor side,
# which low does not link.
foreach(links "luram_low|pass" "luram_high|fail" "luram_side|fail")
  string(REPLACE "|" ";" links "${links}")
  list(GET links 0 lib)
  list(GET links 1 expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} -DLOW_TEST=low_test -DLOW_TEST_LINKS=${lib}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "pass" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "a test of low linking ${lib} was refused:\n${out}")
  endif()
  if(expect STREQUAL "fail")
    # CMake wraps the message's lines.
    string(REGEX REPLACE "[ \t\n]+" " " flat "${out}")
    string(FIND "${flat}" "low_test, a test of internal/low, links ${lib}, which no library of internal/low links" at)
    if(rc EQUAL 0 OR at LESS 0)
      message(FATAL_ERROR "a test of low linking ${lib} was not refused by name:\n${out}")
    endif()
  endif()
endforeach()
