# The layer check against two small libraries of its own: one whose files
# include their own layer and those below passes, one with an include of a
# layer above fails and names the file and the include.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/good.cpp "#include \"internal/app/api.h\"\n#include \"internal/base/error.h\"\n// #include \"internal/server/server.h\" in a comment is no include\n")
file(WRITE ${WORK}/good.h "#pragma once\n#include \"internal/api/api_routes.h\"\n")
file(WRITE ${WORK}/bad.cpp "#include \"internal/app/api.h\"\n  #  include \"internal/server/server.h\"\n")

function(check files expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} "-DFILES=${files}"
                          "-DABOVE=internal/webremote|internal/server" -P ${SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "pass" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the check refused a library without a wrong include:\n${out}")
  endif()
  if(expect STREQUAL "fail")
    if(rc EQUAL 0)
      message(FATAL_ERROR "the check passed an include of a layer above")
    endif()
    string(FIND "${out}" "bad.cpp includes internal/server/server.h" at)
    if(at LESS 0)
      message(FATAL_ERROR "the refusal does not name the file and its include:\n${out}")
    endif()
  endif()
endfunction()

check("${WORK}/good.cpp|${WORK}/good.h" pass)
check("${WORK}/good.cpp|${WORK}/bad.cpp" fail)
