# Read by cpack: the package version carries the revision the binary was
# built from, as its version string does ("0~snapshot+<revision>").
execute_process(
  COMMAND git -C ${CPACK_VESSIN_SOURCE_DIR} rev-parse --short=8 HEAD
  OUTPUT_VARIABLE vessin_rev
  RESULT_VARIABLE vessin_rc
  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT vessin_rc EQUAL 0 OR NOT vessin_rev MATCHES "^[0-9a-f]+$")
  set(vessin_rev "00000000")
endif()
set(CPACK_PACKAGE_VERSION "0~snapshot+${vessin_rev}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
