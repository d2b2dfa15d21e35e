# Writes OUTPUT with the version constant: "snapshot-" and the first eight hex
# digits of the source revision. A tree without Git metadata gets 00000000.
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse --short=8 HEAD
  OUTPUT_VARIABLE rev
  RESULT_VARIABLE rc
  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "00000000")
endif()
string(SUBSTRING "${rev}" 0 8 rev)
set(content "#include \"version/version.hpp\"\n\nnamespace vessin::version {\nconst char* const kVersion = \"snapshot-${rev}\";\n}  // namespace vessin::version\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
