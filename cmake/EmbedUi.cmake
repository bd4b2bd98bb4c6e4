# tev_embed_ui(<library>): a static library whose only content is the page
# built from frontend/ (npm run build into frontend/dist), with every file
# put into the executable by the assembler's .incbin and listed in the table
# that shell::EmbeddedUi() returns.
find_program(TEV_NPM npm)

function(tev_embed_ui name)
  set(frontend ${CMAKE_SOURCE_DIR}/frontend)
  if(NOT TEV_NPM)
    message(FATAL_ERROR "npm is needed to build the page: run 'make deps'")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${frontend}/src/* ${frontend}/public/*)
  list(APPEND sources ${frontend}/index.html ${frontend}/package-lock.json
       ${frontend}/vite.config.ts ${frontend}/tsconfig.json)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/ui)
  set(windows OFF)
  if(WIN32)
    set(windows ON)
  endif()
  add_custom_command(
    OUTPUT ${out}/ui_assets.S ${out}/ui_assets.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND=${frontend} -DNPM=${TEV_NPM} -DOUT_ASM=${out}/ui_assets.S
            -DOUT_CPP=${out}/ui_assets.cpp -DWINDOWS=${windows}
            -P ${CMAKE_SOURCE_DIR}/cmake/BuildUi.cmake
    DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/cmake/BuildUi.cmake
    COMMENT "Building the page (frontend/dist) and embedding it"
    VERBATIM)
  set_source_files_properties(${out}/ui_assets.S PROPERTIES LANGUAGE ASM)
  add_library(${name} STATIC ${out}/ui_assets.S ${out}/ui_assets.cpp)
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PUBLIC tev_shell)
endfunction()
