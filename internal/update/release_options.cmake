# The release key, the feed base, the download page and the relay's base URL
# built into the program. A release build (the only kind handed to users)
# must be given all four; any other build trusts a key made in its own build
# tree and, without a base, a feed on the discard port of loopback, and its
# relay default names a host that never resolves, so it never reaches out.
#
# luram_release_settings(RELEASE KEY BASE PAGE RELAY): stops the configure on
# a bad release setting; sets LURAM_TEST_KEY_BUILD, LURAM_BASE_EFFECTIVE and
# LURAM_PAGE_EFFECTIVE in the caller.
#
# Run as a script (cmake -DLURAM_RELEASE=ON -DLURAM_RELEASE_PUBKEY=... -P this
# file), it checks the values given, for the tests of these rules.

function(luram_release_settings release key base page relay)
  if(release)
    # 44 characters of standard Base64 with one pad are exactly 32 bytes.
    if(NOT key MATCHES "^[A-Za-z0-9+/]+=$")
      message(FATAL_ERROR "LURAM_RELEASE: LURAM_RELEASE_PUBKEY must be the Base64 text of the 32-byte release key")
    endif()
    string(LENGTH "${key}" key_len)
    if(NOT key_len EQUAL 44)
      message(FATAL_ERROR "LURAM_RELEASE: LURAM_RELEASE_PUBKEY must be the Base64 text of the 32-byte release key")
    endif()
    if(NOT base MATCHES "^https://.")
      message(FATAL_ERROR "LURAM_RELEASE: LURAM_UPDATE_BASE_URL must begin with https://")
    endif()
    if(page STREQUAL "")
      message(FATAL_ERROR "LURAM_RELEASE: LURAM_DOWNLOAD_PAGE must be given")
    endif()
    # A wss:// host with no path (the link and the signed requests append
    # theirs), and not the placeholder of test builds.
    if(NOT relay MATCHES "^wss://[A-Za-z0-9.:[-]+[]]?(:[0-9]+)?$" OR relay MATCHES "\\.invalid(:[0-9]+)?$")
      message(FATAL_ERROR "LURAM_RELEASE: LURAM_RELAY_URL must be the relay service's wss:// base URL, without a path")
    endif()
  endif()
  if(key STREQUAL "")
    set(LURAM_TEST_KEY_BUILD ON PARENT_SCOPE)
  else()
    set(LURAM_TEST_KEY_BUILD OFF PARENT_SCOPE)
  endif()
  if(base STREQUAL "")
    set(base "http://127.0.0.1:9")
  endif()
  if(page STREQUAL "")
    set(page "example.invalid/luram-server")
  endif()
  set(LURAM_BASE_EFFECTIVE "${base}" PARENT_SCOPE)
  set(LURAM_PAGE_EFFECTIVE "${page}" PARENT_SCOPE)
endfunction()

# luram_stun_settings(RELEASE S1 S2 S3): the three public STUN servers built
# into direct access, "host:port" each (on ports 19302, 3478 and 19302 as
# the usual servers listen). A release build must be given all three; any other build names
# hosts under .invalid, which no resolver answers, so it never reaches out.
# Sets LURAM_STUN_EFFECTIVE (the list of three) in the caller.
function(luram_stun_settings release s1 s2 s3)
  set(defaults "stun1.invalid:19302" "stun2.invalid:3478" "stun3.invalid:19302")
  set(out "")
  set(n 0)
  foreach(server IN ITEMS "${s1}" "${s2}" "${s3}")
    list(GET defaults ${n} fallback)
    math(EXPR n "${n} + 1")
    if(release)
      set(bad "LURAM_RELEASE: LURAM_STUN_SERVER_${n} must be a public STUN server as host:port")
      if(NOT server MATCHES "^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?):([0-9]+)$")
        message(FATAL_ERROR "${bad}")
      endif()
      if(CMAKE_MATCH_3 LESS 1 OR CMAKE_MATCH_3 GREATER 65535 OR server MATCHES "\\.invalid:")
        message(FATAL_ERROR "${bad}")
      endif()
    endif()
    if(server STREQUAL "")
      set(server "${fallback}")
    endif()
    list(APPEND out "${server}")
  endforeach()
  set(LURAM_STUN_EFFECTIVE "${out}" PARENT_SCOPE)
endfunction()

# luram_page_settings(RELEASE RELAY_HOST SITE): the relay's page host (a
# page there without a tag is the landing page) and the product's web site
# that the landing page links to, both written into the page's script. A
# release build must be given both; any other build names the relay host
# of the relay endpoint's default, which never resolves. The values land in
# script text, so only plain host and address characters pass. Sets
# LURAM_PAGE_RELAY_HOST_EFFECTIVE and LURAM_SITE_URL_EFFECTIVE in the caller.
function(luram_page_settings release relay_host site)
  if(release)
    if(NOT relay_host MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$" OR relay_host MATCHES "\\.invalid$")
      message(FATAL_ERROR "LURAM_RELEASE: LURAM_PAGE_RELAY_HOST must be the relay's page host name, in lower case")
    endif()
    if(NOT site MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")
      message(FATAL_ERROR "LURAM_RELEASE: LURAM_SITE_URL must be the product's https:// web address")
    endif()
  endif()
  if(relay_host STREQUAL "")
    set(relay_host "relay.invalid")
  endif()
  if(site STREQUAL "")
    set(site "https://example.invalid/luram-server")
  endif()
  if(NOT relay_host MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "LURAM_PAGE_RELAY_HOST must be a host name in lower case")
  endif()
  if(NOT site MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")
    message(FATAL_ERROR "LURAM_SITE_URL must be an http(s) address of letters, digits and . _ ~ / -")
  endif()
  set(LURAM_PAGE_RELAY_HOST_EFFECTIVE "${relay_host}" PARENT_SCOPE)
  set(LURAM_SITE_URL_EFFECTIVE "${site}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  luram_release_settings("${LURAM_RELEASE}" "${LURAM_RELEASE_PUBKEY}" "${LURAM_UPDATE_BASE_URL}"
                         "${LURAM_DOWNLOAD_PAGE}" "${LURAM_RELAY_URL}")
  luram_stun_settings("${LURAM_RELEASE}" "${LURAM_STUN_SERVER_1}" "${LURAM_STUN_SERVER_2}" "${LURAM_STUN_SERVER_3}")
  luram_page_settings("${LURAM_RELEASE}" "${LURAM_PAGE_RELAY_HOST}" "${LURAM_SITE_URL}")
  message(STATUS "release settings accepted: test key ${LURAM_TEST_KEY_BUILD}, base ${LURAM_BASE_EFFECTIVE}")
endif()
