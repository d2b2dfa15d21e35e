# Completion scripts and man pages, installation and the Debian package.
#
# The scripts and pages come from the command definitions themselves: the
# built binary writes them (`vessin __generate DIR`), so a flag added to a
# command reaches its help, its completion and its man page at once.
set(VESSIN_SHELL_DIR ${CMAKE_BINARY_DIR}/shell)
add_custom_command(
  OUTPUT ${VESSIN_SHELL_DIR}/stamp
  COMMAND vessin __generate ${VESSIN_SHELL_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${VESSIN_SHELL_DIR}/stamp
  DEPENDS vessin
  COMMENT "Generating completion scripts and man pages")
add_custom_target(vessin_shell_files ALL DEPENDS ${VESSIN_SHELL_DIR}/stamp)

include(GNUInstallDirs)
install(TARGETS vessin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VESSIN_SHELL_DIR}/bash/vessin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${VESSIN_SHELL_DIR}/fish/vessin.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(DIRECTORY ${VESSIN_SHELL_DIR}/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1")
# zsh: site-functions is on zsh's path under /usr/local and other prefixes;
# under /usr (a package; cpack stages it below a directory of its own),
# Debian's zsh reads packaged completions from vendor-completions.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"/usr$\")
    set(vessin_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/share/zsh/vendor-completions\")
  else()
    set(vessin_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/share/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${vessin_zsh_dir}\" TYPE FILE FILES \"${VESSIN_SHELL_DIR}/zsh/_vessin\")
")

# `cpack -G DEB`: a package installing under /usr, its library dependencies
# found by dpkg-shlibdeps, plus the programs vessin runs itself.
set(CPACK_PACKAGE_NAME vessin)
set(CPACK_PACKAGE_VENDOR "vessin")
set(CPACK_PACKAGE_CONTACT "vessin maintainers <vessin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "reconciles a workstation against a declarative configuration repository")
set(CPACK_PACKAGE_DESCRIPTION
    "vessin installs packages and writes configuration files on a Debian, Ubuntu or macOS\n workstation as a Git repository of applications, profiles and machines describes them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries opened on first use are not in the binary's dynamic section,
# so dpkg-shlibdeps does not see them: name their packages here.
set(VESSIN_DEB_DEPENDS git)
foreach(name CURL GIT2 ARCHIVE CRYPTO)
  execute_process(COMMAND dpkg-query --search ${VESSIN_LIBFILE_${name}}
                  OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND owner MATCHES "^([^:]+)")
    list(APPEND VESSIN_DEB_DEPENDS ${CMAKE_MATCH_1})
  endif()
endforeach()
list(JOIN VESSIN_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package version is read from the checkout when cpack runs.
set(CPACK_VESSIN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_version.cmake)
include(CPack)
