# Lays out the development seed: devcore as the seed core, and the manifest
# with that file's size, SHA-256 and version, the way the installer writes
# them for a real core.
#
#   cmake -DCORE=<devcore> -DAPP_DIR=<dir> -DNAME=<core file name>
#         [-DWINE_EXEC=<scripts/wine-exec.sh> -DWINE_PREFIX=<prefix>] -P make_dev_seed.cmake
#
# A Windows devcore is asked for its version under Wine in the given prefix.
# A version that cannot be read fails the step and leaves no manifest, so the
# next build tries again rather than keeping a manifest without a version.
#
# Wintun and the geodata files are not part of it: a development run shows
# them as missing, as a fresh installation without them would.
set(manifest "${APP_DIR}/seed/core/asset-manifest.json")
file(REMOVE "${manifest}")
set(bin "${APP_DIR}/seed/core/bin")
file(MAKE_DIRECTORY "${bin}")
file(REMOVE "${bin}/${NAME}")
file(COPY_FILE "${CORE}" "${bin}/${NAME}")
file(CHMOD "${bin}/${NAME}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(SIZE "${bin}/${NAME}" size)
file(SHA256 "${bin}/${NAME}" sha)

# The version as the application's probe reads it: the first version-like
# word of "-v", with one leading "v". Under Wine the script bounds the run
# itself (making a new prefix takes about a minute on a busy machine); the
# limit here only catches a runner that hangs.
if(DEFINED WINE_EXEC)
  set(runner "${WINE_EXEC}" "${WINE_PREFIX}" 120)
  set(limit 900)
else()
  set(runner)
  set(limit 60)
endif()
execute_process(COMMAND ${runner} "${bin}/${NAME}" -v
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT ${limit})
string(REGEX MATCH "v?[0-9]+\\.[0-9]+\\.[0-9]+([-+][^ \t\r\n]+)?" found "${out}")
if(NOT rc EQUAL 0 OR NOT found)
  message(FATAL_ERROR "dev seed: the version of ${CORE} could not be read "
                      "(${runner} ${bin}/${NAME} -v: ${rc}):\n${out}${err}")
endif()
string(REGEX REPLACE "^v" "" found "${found}")
set(version "v${found}")

string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${manifest}" "{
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
