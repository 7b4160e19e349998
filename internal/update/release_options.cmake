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

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  luram_release_settings("${LURAM_RELEASE}" "${LURAM_RELEASE_PUBKEY}" "${LURAM_UPDATE_BASE_URL}"
                         "${LURAM_DOWNLOAD_PAGE}" "${LURAM_RELAY_URL}")
  message(STATUS "release settings accepted: test key ${LURAM_TEST_KEY_BUILD}, base ${LURAM_BASE_EFFECTIVE}")
endif()
