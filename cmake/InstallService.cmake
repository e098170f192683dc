# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix given to
# `cmake --install --prefix` and DESTDIR the staging root. Under /usr the
# configuration goes to /etc and the unit to /lib/systemd/system (Debian's
# places); under any other prefix both stay below it.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir /etc)
  set(unitdir /lib/systemd/system)
else()
  set(sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
  set(unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(R7_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(R7_CONFIG_DIR ${sysconfdir}/vantorix/platform/plugins/r7)

configure_file(${R7_PACKAGING_DIR}/r7-office.service.in ${R7_STAGING_DIR}/r7-office.service @ONLY)
file(INSTALL ${R7_STAGING_DIR}/r7-office.service DESTINATION ${unitdir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An operator's configuration is never overwritten: the samples then go
# beside it with the suffix .sample.
foreach(file config.json r7-office.env)
  if(file STREQUAL r7-office.env)
    set(mode OWNER_READ OWNER_WRITE)  # may hold secrets: root only
  else()
    set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  if(EXISTS "$ENV{DESTDIR}${R7_CONFIG_DIR}/${file}")
    message(STATUS "Keeping $ENV{DESTDIR}${R7_CONFIG_DIR}/${file}; the sample is ${file}.sample")
    file(INSTALL ${R7_PACKAGING_DIR}/${file} DESTINATION ${R7_CONFIG_DIR} RENAME ${file}.sample
         FILE_PERMISSIONS ${mode})
  else()
    file(INSTALL ${R7_PACKAGING_DIR}/${file} DESTINATION ${R7_CONFIG_DIR} FILE_PERMISSIONS ${mode})
  endif()
endforeach()
