# Lays out the development seed: devcore as the seed core, and the manifest
# with that file's size, SHA-256 and version, the way the installer writes
# them for a real core.
#
#   cmake -DCORE=<devcore> -DAPP_DIR=<dir> -DNAME=<core file name>
#         [-DEMULATOR=<runner>] -P make_dev_seed.cmake
#
# Wintun and the geodata files are not part of it: a development run shows
# them as missing, as a fresh installation without them would.
set(bin "${APP_DIR}/seed/core/bin")
file(MAKE_DIRECTORY "${bin}")
file(REMOVE "${bin}/${NAME}")
file(COPY_FILE "${CORE}" "${bin}/${NAME}")
file(CHMOD "${bin}/${NAME}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(SIZE "${bin}/${NAME}" size)
file(SHA256 "${bin}/${NAME}" sha)

# The version as the application's probe reads it: the first version-like
# word of "-v", with one leading "v".
set(version "")
if(NOT DEFINED EMULATOR OR EMULATOR)
  execute_process(COMMAND ${EMULATOR} "${bin}/${NAME}" -v
                  OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc TIMEOUT 20)
  string(REGEX MATCH "v?[0-9]+\\.[0-9]+\\.[0-9]+([-+][^ \t\r\n]+)?" found "${out}")
  if(found)
    string(REGEX REPLACE "^v" "" found "${found}")
    set(version "v${found}")
  endif()
endif()
if(version STREQUAL "")
  message(WARNING "dev seed: the version of ${CORE} could not be read; the manifest has none")
endif()

string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${APP_DIR}/seed/core/asset-manifest.json" "{
  \"generatedAt\": \"${now}\",
  \"assets\": [
    {
      \"name\": \"${NAME}\",
      \"path\": \"core/bin/${NAME}\",
      \"source\": \"devcore\",
      \"version\": \"${version}\",
      \"size\": ${size},
      \"sha256\": \"${sha}\"
    }
  ]
}
")
