# `cmake --install` (and `make install`): the program, its man page, the
# licences of what it embeds, and through InstallService.cmake the systemd
# unit, the sample configuration and the environment file, placed by the
# prefix given at install time.

file(READ ${PROJECT_SOURCE_DIR}/connector/CONNECTORS.json R7_CONNECTORS_JSON)
string(JSON R7_VERSION GET "${R7_CONNECTORS_JSON}" r7 version)

# The man page is made from the program's --help text at build time.
set(R7_MAN_PAGE ${PROJECT_BINARY_DIR}/r7-office.1.gz)
add_custom_command(
  OUTPUT ${R7_MAN_PAGE}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/help-to-man.sh $<TARGET_FILE:r7-office> ${R7_VERSION}
          ${PROJECT_BINARY_DIR}/r7-office.1
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/r7-office.1
  DEPENDS r7-office ${PROJECT_SOURCE_DIR}/scripts/help-to-man.sh
  COMMENT "Generating the r7-office man page from --help"
  VERBATIM)
add_custom_target(r7-office-man ALL DEPENDS ${R7_MAN_PAGE})

install(TARGETS r7-office RUNTIME DESTINATION bin)
install(FILES ${R7_MAN_PAGE} DESTINATION share/man/man1)
set(R7_SWAGGER_UI_DIST ${PROJECT_SOURCE_DIR}/third_party/swagger-ui/node_modules/swagger-ui-dist)
install(FILES ${R7_SWAGGER_UI_DIST}/LICENSE ${R7_SWAGGER_UI_DIST}/NOTICE
              ${R7_SWAGGER_UI_DIST}/swagger-ui-bundle.js.LICENSE.txt
        DESTINATION share/doc/r7-office/swagger-ui)
install(CODE "set(R7_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
set(R7_STAGING_DIR \"${PROJECT_BINARY_DIR}/install-staging\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallService.cmake)

# The package version, for scripts/make-deb.sh.
file(WRITE ${PROJECT_BINARY_DIR}/r7-office.version "${R7_VERSION}")
