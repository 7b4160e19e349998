# Stages the page's tree with deployment values and checks that the staged
# app.js carries them and that the committed file keeps its defaults.
# Run as cmake -DNODE_MODULES=... -DWORK=... -P this file.
set(dir ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${dir}/static -DNODE_MODULES=${NODE_MODULES}
                        -DLIST=${dir}/vendor.list -DSTAGE=${WORK}/static -DOUTPUT=${WORK}/tree.cpp
                        -DRELAY_HOST=relay.example.com -DSITE_URL=https://example.com/luram
                        -P ${dir}/embed.cmake
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "staging failed: ${err}")
endif()
file(READ ${WORK}/static/app.js staged)
file(READ ${dir}/static/app.js committed)
foreach(want "RELAY_HOSTS = new Set(['relay.example.com'])" "SITE_URL = 'https://example.com/luram'")
  string(FIND "${staged}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the staged app.js lacks ${want}")
  endif()
endforeach()
string(FIND "${staged}" ".invalid" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the staged app.js still names a placeholder host")
endif()
string(FIND "${committed}" "new Set(['relay.invalid'])" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the committed app.js lost its default relay host")
endif()
file(REMOVE_RECURSE ${WORK})
