# The page's build output, compressed with Brotli and generated into a C++ table
# (EMBEDDED_ASSETS). When ui/package.json exists the page is built with `npm run build` (its
# node_modules come from scripts/setup); otherwise a minimal built-in page is embedded.
#
# Sets VELUTONE_EMBEDDED_ASSETS_CPP, the generated source to compile into the program.
set(VELUTONE_EMBEDDED_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)
set(_ui ${PROJECT_SOURCE_DIR}/ui)
set(_generate ${CMAKE_COMMAND} -DBROTLI=${BROTLI_TOOL} -DOUT=${VELUTONE_EMBEDDED_ASSETS_CPP})

if(EXISTS ${_ui}/package.json)
  find_program(VELUTONE_NPM npm REQUIRED)
  # Each build directory builds the page into a folder of its own, so builds never share it.
  set(_dist ${PROJECT_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${_ui}/src/* ${_ui}/public/*)
  file(GLOB _ui_config CONFIGURE_DEPENDS ${_ui}/*.json ${_ui}/*.ts ${_ui}/index.html)
  add_custom_command(
    OUTPUT ${VELUTONE_EMBEDDED_ASSETS_CPP}
    COMMAND ${VELUTONE_NPM} run --silent build -- --outDir ${_dist} --emptyOutDir
    COMMAND ${_generate} -DDIST=${_dist} -P ${PROJECT_SOURCE_DIR}/cmake/GenerateAssets.cmake
    DEPENDS ${_ui_sources} ${_ui_config} ${PROJECT_SOURCE_DIR}/cmake/GenerateAssets.cmake
    WORKING_DIRECTORY ${_ui}
    COMMENT "Building the page and embedding it"
    VERBATIM)
else()
  set(_dist ${PROJECT_SOURCE_DIR}/config/fallback_page)
  add_custom_command(
    OUTPUT ${VELUTONE_EMBEDDED_ASSETS_CPP}
    COMMAND ${_generate} -DDIST=${_dist} -P ${PROJECT_SOURCE_DIR}/cmake/GenerateAssets.cmake
    DEPENDS ${_dist}/index.html ${PROJECT_SOURCE_DIR}/cmake/GenerateAssets.cmake
    COMMENT "Embedding the built-in page"
    VERBATIM)
endif()
