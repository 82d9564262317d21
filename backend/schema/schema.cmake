# Embeds every backend/schema/NNN_*.sql file into the velmora_backend library.
#
# Included from backend/CMakeLists.txt: globs the .sql files (re-globbed when
# one is added) and adds a generated source that holds their text. The same
# file, run with `cmake -P`, writes that generated source; it is re-run
# whenever one of the .sql files changes.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DOUT=<file.cpp> -DSQL_FILES=<a.sql;b.sql;...>
  list(SORT SQL_FILES)
  set(body "")
  foreach(sql_file IN LISTS SQL_FILES)
    get_filename_component(name "${sql_file}" NAME)
    file(READ "${sql_file}" text)
    string(FIND "${text}" ")velmora_sql\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${name} contains the embedding delimiter")
    endif()
    string(APPEND body "        {\"${name}\", R\"velmora_sql(${text})velmora_sql\"},\n")
  endforeach()
  set(content "// Generated from backend/schema/*.sql by schema.cmake. Do not edit.
#include \"db/schema.h\"

namespace velmora::server {

const std::vector<SchemaFile> &schemaFiles()
{
    static const std::vector<SchemaFile> files = {
${body}    };
    return files;
}

} // namespace velmora::server
")
  # Write only on change so an unchanged schema does not rebuild the library.
  if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${OUT}" "${content}")
  return()
endif()

file(GLOB VELMORA_SCHEMA_SQL CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.sql)
list(SORT VELMORA_SCHEMA_SQL)
set(VELMORA_SCHEMA_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/schema_files.cpp)
add_custom_command(
  OUTPUT ${VELMORA_SCHEMA_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${VELMORA_SCHEMA_CPP} "-DSQL_FILES=${VELMORA_SCHEMA_SQL}"
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELMORA_SCHEMA_SQL} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the backend schema"
  VERBATIM)
target_sources(velmora_backend PRIVATE ${VELMORA_SCHEMA_CPP})
