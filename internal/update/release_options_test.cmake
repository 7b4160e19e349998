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
set(relay "-DLURAM_RELAY_URL=wss://relay.example.com")
expect(accept -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${page} ${relay})
expect(refuse -DLURAM_RELEASE=ON ${base} ${page} ${relay})
# 31 and 33 bytes; 44 characters with the pad in the middle.
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ== ${base} ${page} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA ${base} ${page} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHO=7hcvPapiMlrwIaaPcHURo= ${base} ${page} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} -DLURAM_UPDATE_BASE_URL=http://releases.example.com ${page} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${page} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${relay})
# The relay: a wss:// host with no path, and never the test builds' placeholder.
set(release -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${page})
expect(accept ${release} -DLURAM_RELAY_URL=wss://relay.example.com:8443)
expect(accept ${release} -DLURAM_RELAY_URL=wss://[2001:db8::1]:443)
expect(refuse ${release})
expect(refuse ${release} -DLURAM_RELAY_URL=wss://relay.invalid)
expect(refuse ${release} -DLURAM_RELAY_URL=ws://relay.example.com)
expect(refuse ${release} -DLURAM_RELAY_URL=wss://relay.example.com/v1/link)
expect(refuse ${release} -DLURAM_RELAY_URL=wss://)
# Other builds take what they are given and default the rest.
expect(accept)
expect(accept -DLURAM_UPDATE_BASE_URL=http://127.0.0.1:8080)
