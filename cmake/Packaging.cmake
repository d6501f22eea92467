# Debian packages "pathvane" (the server) and "pathvane-agent", made by `cpack` in a build folder.
# Each program lives in /opt/<name>/ with its state: it keeps config.json beside its executable
# and reads pages/, its certificate and jobs/ from its working folder, so one folder holds both.
# The folder belongs to root and is writable by the program's own group with the sticky bit set,
# so the service can create and replace its own files but never the program or its pages.

set(pathvane_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(pathvane_package_version 0.1)

# Writes the unit, the settings file and the maintainer scripts of one package and installs its
# unit and settings file. Extra arguments: the paths, below the folder, that stay read-only.
function(pathvane_package component name port summary description)
  set(NAME ${name})
  set(FOLDER /opt/${name})
  set(ENV_FILE /etc/default/${name})
  set(PORT ${port})
  set(SUMMARY ${summary})
  string(REGEX REPLACE ":.*" "" USER_COMMENT "${summary}")  # a passwd field holds no ":"
  set(READ_ONLY "")
  foreach(p ${ARGN})
    list(APPEND READ_ONLY ${FOLDER}/${p})
  endforeach()
  list(JOIN READ_ONLY " " READ_ONLY)
  if(name STREQUAL "pathvane")
    set(STATE_EXTRA ", jobs/")
    set(READ_ONLY_WHAT "the program and pages stay")
  else()
    set(STATE_EXTRA "")
    set(READ_ONLY_WHAT "the program stays")
  endif()
  file(READ ${pathvane_packaging_dir}/${name}.note NOTE)
  string(STRIP "${NOTE}" NOTE)

  set(out ${CMAKE_BINARY_DIR}/packaging/${name})
  configure_file(${pathvane_packaging_dir}/service.in ${out}/${name}.service @ONLY)
  configure_file(${pathvane_packaging_dir}/default.in ${out}/default/${name} @ONLY)
  set(control "")
  foreach(script postinst prerm postrm conffiles)
    configure_file(${pathvane_packaging_dir}/${script}.in ${out}/control/${script} @ONLY)
    list(APPEND control ${out}/control/${script})
  endforeach()
  file(CHMOD ${out}/control/postinst ${out}/control/prerm ${out}/control/postrm
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
  file(CHMOD ${out}/control/conffiles PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  install(FILES ${out}/${name}.service DESTINATION lib/systemd/system COMPONENT ${component})
  install(FILES ${out}/default/${name} DESTINATION etc/default COMPONENT ${component})

  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA "${control}" PARENT_SCOPE)
endfunction()

install(TARGETS pathvane RUNTIME DESTINATION opt/pathvane COMPONENT server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/pages/ DESTINATION opt/pathvane/pages COMPONENT server
        FILES_MATCHING PATTERN "*.tmpl" PATTERN "favicon.ico")
pathvane_package(server pathvane 443 "Pathvane server: network connectivity tests"
  "Manages users and a registry of agents, starts ping, connect and speed tests on the agents and\nkeeps their results, with web pages and a REST API over HTTPS."
  pathvane pages)

install(TARGETS pathvane-agent RUNTIME DESTINATION opt/pathvane-agent COMPONENT agent)
pathvane_package(agent pathvane-agent 8443 "Pathvane agent: network connectivity tests"
  "Runs ICMP ping, TCP connect and speed tests on request from a Pathvane server, through its\nREST API over HTTPS."
  pathvane-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pathvane)
set(CPACK_PACKAGE_VERSION ${pathvane_package_version})
set(CPACK_PACKAGE_CONTACT "Pathvane developers <pathvane@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server agent)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
