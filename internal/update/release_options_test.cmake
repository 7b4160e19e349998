# Runs the release settings check on each case and compares the verdict.
set(good_key "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")
set(checker "${CMAKE_CURRENT_LIST_DIR}/release_options.cmake")

function(expect verdict)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${checker}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(verdict STREQUAL "accept" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "refused but should pass: ${ARGN}\n${err}")
  elseif(verdict STREQUAL "refuse" AND rc EQUAL 0)
    message(FATAL_ERROR "passed but should be refused: ${ARGN}\n${out}")
  endif()
endfunction()

set(base "-DLURAM_UPDATE_BASE_URL=https://releases.example.com")
set(page "-DLURAM_DOWNLOAD_PAGE=example.com/download")
expect(accept -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${page})
expect(refuse -DLURAM_RELEASE=ON ${base} ${page})
# 31 and 33 bytes; 44 characters with the pad in the middle.
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ== ${base} ${page})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA ${base} ${page})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHO=7hcvPapiMlrwIaaPcHURo= ${base} ${page})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} -DLURAM_UPDATE_BASE_URL=http://releases.example.com ${page})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${page})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base})
# Other builds take what they are given and default the rest.
expect(accept)
expect(accept -DLURAM_UPDATE_BASE_URL=http://127.0.0.1:8080)
