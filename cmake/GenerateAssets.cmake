# cmake -DDIST=<folder> -DOUT=<file.cpp> -DBROTLI=<brotli tool> -P GenerateAssets.cmake
# Writes EMBEDDED_ASSETS: every file under DIST by URL path, Brotli-compressed (quality 11).
file(GLOB_RECURSE _files RELATIVE ${DIST} ${DIST}/*)
list(SORT _files)
if(NOT _files)
  message(FATAL_ERROR "no page files in ${DIST}")
endif()

set(_arrays "")
set(_entries "")
set(_index 0)
set(_tmp ${OUT}.br)
foreach(_file IN LISTS _files)
  execute_process(COMMAND ${BROTLI} -c -q 11 -- ${DIST}/${_file}
                  OUTPUT_FILE ${_tmp} RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${_file}")
  endif()
  file(READ ${_tmp} _hex HEX)
  file(SIZE ${DIST}/${_file} _size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "constexpr std::uint8_t kAsset${_index}[] = {${_bytes}};\n")
  string(APPEND _entries "    {\"/${_file}\", kAsset${_index}, ${_size}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(REMOVE ${_tmp})

file(WRITE ${OUT}.new "// Generated from the page's build output by cmake/GenerateAssets.cmake.
#include \"app/embedded_assets.hpp\"

#include <cstdint>

namespace velutone {
namespace {
${_arrays}
constexpr host::EmbeddedAsset kAssets[] = {
${_entries}};
}  // namespace

constinit const std::span<const host::EmbeddedAsset> EMBEDDED_ASSETS{kAssets};

}  // namespace velutone
")
file(RENAME ${OUT}.new ${OUT})
