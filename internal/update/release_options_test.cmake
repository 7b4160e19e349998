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
set(stun -DLURAM_STUN_SERVER_1=stun.example.com:19302 -DLURAM_STUN_SERVER_2=[2001:db8::1]:3478
    -DLURAM_STUN_SERVER_3=192.0.2.1:19302)
set(relay -DLURAM_RELAY_URL=wss://relay.example.com -DLURAM_PAGE_RELAY_HOST=relay.example.com
    -DLURAM_SITE_URL=https://example.com/luram)
expect(accept -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${page} ${stun} ${relay})
expect(refuse -DLURAM_RELEASE=ON ${base} ${page} ${stun} ${relay})
# 31 and 33 bytes; 44 characters with the pad in the middle.
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ== ${base} ${page} ${stun} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA ${base} ${page} ${stun} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=11qYAYKxCrfVS/7TyWQHO=7hcvPapiMlrwIaaPcHURo= ${base} ${page} ${stun} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} -DLURAM_UPDATE_BASE_URL=http://releases.example.com ${page} ${stun} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${page} ${stun} ${relay})
expect(refuse -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${stun} ${relay})
# The STUN servers: each must be given, as host:port, and none under .invalid.
set(release -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${page}
    -DLURAM_PAGE_RELAY_HOST=relay.example.com -DLURAM_SITE_URL=https://example.com/luram)
expect(refuse ${release} ${relay} -DLURAM_STUN_SERVER_1=stun.example.com:19302 -DLURAM_STUN_SERVER_2=stun.example.com:3478)
foreach(bad stun.example.com stun.example.com:0 stun.example.com:65536 stun.invalid:3478 -stun.example.com:3478
            2001:db8::1:3478 "stun.example.com:3478 x")
  expect(refuse ${release} ${relay} ${stun} "-DLURAM_STUN_SERVER_2=${bad}")
endforeach()
# The relay: a wss:// host with no path, and never the test builds' placeholder.
expect(accept ${release} ${stun} -DLURAM_RELAY_URL=wss://relay.example.com:8443)
expect(accept ${release} ${stun} -DLURAM_RELAY_URL=wss://[2001:db8::1]:443)
expect(refuse ${release} ${stun})
expect(refuse ${release} ${stun} -DLURAM_RELAY_URL=wss://relay.invalid)
expect(refuse ${release} ${stun} -DLURAM_RELAY_URL=ws://relay.example.com)
expect(refuse ${release} ${stun} -DLURAM_RELAY_URL=wss://relay.example.com/v1/link)
expect(refuse ${release} ${stun} -DLURAM_RELAY_URL=wss://)
# The page's relay host and the product's site: given, plain, never the
# placeholder; they are written into script text.
set(bare -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=${good_key} ${base} ${page})
set(page_relay -DLURAM_RELAY_URL=wss://relay.example.com)
set(page_site -DLURAM_SITE_URL=https://example.com/luram)
set(page_host -DLURAM_PAGE_RELAY_HOST=relay.example.com)
expect(accept ${bare} ${stun} ${page_relay} ${page_site} ${page_host})
expect(refuse ${bare} ${stun} ${page_relay} ${page_site})
expect(refuse ${bare} ${stun} ${page_relay} ${page_host})
foreach(bad relay.invalid Relay.example.com "relay.example.com'" relay.example.com/x)
  expect(refuse ${bare} ${stun} ${page_relay} ${page_site} "-DLURAM_PAGE_RELAY_HOST=${bad}")
endforeach()
foreach(bad http://example.com "https://example.com/a'b" "https://example.com/?x=1" https://)
  expect(refuse ${bare} ${stun} ${page_relay} ${page_host} "-DLURAM_SITE_URL=${bad}")
endforeach()
expect(refuse "-DLURAM_SITE_URL=https://example.com/');alert(1)//")
# Other builds take what they are given and default the rest.
expect(accept)
expect(accept -DLURAM_UPDATE_BASE_URL=http://127.0.0.1:8080)
