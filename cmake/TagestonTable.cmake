# The tone-of-the-day table: a small host tool evaluates the orbit rule for every date of 2026
# and writes the rows into a generated source of velutone_core.
add_executable(tageston_table_gen ${PROJECT_SOURCE_DIR}/tools/tageston_table_gen.cpp)
target_include_directories(tageston_table_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tageston_table_gen PRIVATE fmt::fmt)

set(VELUTONE_TAGESTON_TABLE ${PROJECT_BINARY_DIR}/generated/tageston_table.cpp)
add_custom_command(
  OUTPUT ${VELUTONE_TAGESTON_TABLE}
  COMMAND tageston_table_gen ${VELUTONE_TAGESTON_TABLE}
  DEPENDS tageston_table_gen
  COMMENT "Generating the tone-of-the-day table"
  VERBATIM)
target_sources(velutone_core PRIVATE ${VELUTONE_TAGESTON_TABLE})
