# Debian packages through CPack (cpack -G DEB in the build directory):
#   pkt-sm        the plug-in and pkt-sm, the command-line codec
#   pkt-sm-agent  the agent program, its service and configuration
#   pkt-sm-ric    the RIC program, its service and configuration
# The headers, the static library and the CMake and pkg-config files
# (component "dev") are installed by `cmake --install` and packaged by
# none of them.
#
# Each program package carries a systemd unit (packaging/systemd), its own
# system user (packaging/sysusers, made by the postinst through
# systemd-sysusers) and a configuration file in /etc/pkt-sm read through
# --config (packaging/etc, a conffile).

set(pkt_sm_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkt_sm_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

# /etc under a prefix of /usr, as GNUInstallDirs has it; under any other
# prefix (cmake --install --prefix DIR) the prefix's own etc. Decided when
# the install runs, because CPack installs this same build under /usr.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(PKT_SM_ETC "../etc/pkt-sm")
    set(PKT_SM_ETC_FULL "/etc/pkt-sm")
  else()
    set(PKT_SM_ETC "etc/pkt-sm")
    set(PKT_SM_ETC_FULL "${CMAKE_INSTALL_PREFIX}/etc/pkt-sm")
  endif()
]] ALL_COMPONENTS)

# Debian's systemd and sysusers directories, under the prefix.
set(pkt_sm_unit_dir lib/systemd/system)
set(pkt_sm_sysusers_dir lib/sysusers.d)

set(pkt_sm_maintainer "pkt-sm developers <maintainers@users.noreply.c-seed-80c087cb.example>")
string(TIMESTAMP pkt_sm_pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Per package: the copyright and changelog Debian wants in its doc folder.
# pkt_sm_debian_docs(<component> <package>)
function(pkt_sm_debian_docs component pkg)
  set(PKG ${pkg})
  set(VERSION ${PROJECT_VERSION})
  set(MAINTAINER ${pkt_sm_maintainer})
  set(DATE ${pkt_sm_pkg_date})
  set(dir ${pkt_sm_pkg_bin}/${pkg})
  configure_file(${pkt_sm_pkg_src}/debian/changelog.in ${dir}/changelog @ONLY)
  # gzip -n: the same bytes on every build.
  add_custom_command(OUTPUT ${dir}/changelog.gz
    COMMAND gzip -9nkf ${dir}/changelog
    DEPENDS ${dir}/changelog
    VERBATIM)
  add_custom_target(${pkg}-changelog ALL DEPENDS ${dir}/changelog.gz)
  install(FILES ${pkt_sm_pkg_src}/debian/copyright ${dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${component})
endfunction()

# pkt_sm_debian_service(<component> <package>): unit, user, configuration
# and the maintainer scripts that go with them.
function(pkt_sm_debian_service component pkg)
  set(PKG ${pkg})
  set(dir ${pkt_sm_pkg_bin}/${pkg})
  foreach(f postinst prerm postrm conffiles)
    configure_file(${pkt_sm_pkg_src}/debian/${f}.in ${dir}/control/${f} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(CHMOD ${dir}/control/conffiles PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The unit names the program and its configuration where this install
  # puts them: written when the install runs, under its prefix.
  # (Straight to its place: several installs of this build may run at once.)
  install(CODE "
    set(PKT_SM_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(unit \"\${CMAKE_INSTALL_PREFIX}/${pkt_sm_unit_dir}/${pkg}.service\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
    configure_file(${pkt_sm_pkg_src}/systemd/${pkg}.service.in \"\$ENV{DESTDIR}\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  " COMPONENT ${component})
  install(FILES ${pkt_sm_pkg_src}/sysusers/${pkg}.conf DESTINATION ${pkt_sm_sysusers_dir} COMPONENT ${component})
  install(FILES ${pkt_sm_pkg_src}/etc/${pkg}.conf DESTINATION "\${PKT_SM_ETC}" COMPONENT ${component})
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA
    ${dir}/control/postinst ${dir}/control/prerm ${dir}/control/postrm ${dir}/control/conffiles PARENT_SCOPE)
endfunction()

if(TARGET pkt-sm-agent AND TARGET pkt-sm-ric)
  pkt_sm_debian_docs(plugin pkt-sm)
  pkt_sm_debian_docs(agent pkt-sm-agent)
  pkt_sm_debian_docs(ric pkt-sm-ric)
  pkt_sm_debian_service(agent pkt-sm-agent)
  pkt_sm_debian_service(ric pkt-sm-ric)
  # The scenarios the simulated RAN can carry (docs/scenarios.md).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pkt-sm-agent/scenarios
    COMPONENT agent FILES_MATCHING PATTERN "*.json")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME pkt-sm)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT ${pkt_sm_maintainer})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL plugin agent ric)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends from the shared libraries the binaries need (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

  set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME pkt-sm)
  set(CPACK_DEBIAN_AGENT_PACKAGE_NAME pkt-sm-agent)
  set(CPACK_DEBIAN_RIC_PACKAGE_NAME pkt-sm-ric)
  set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "pkt-sm (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_RIC_PACKAGE_DEPENDS "pkt-sm (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_RIC_PACKAGE_SUGGESTS "gnuplot-nox, tshark")
  set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "packet-statistics E2 service-model plug-in
libpkt_sm.so, the packet-statistics service model of an O-RAN E2 node
and controller, loaded by path by agent and RIC hosts, and pkt-sm, a
command-line tool that decodes and encodes its messages.")
  set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "E2 agent beside a simulated or replayed RAN node
pkt-sm-agent drives a simulated RAN (a fixed population or a scenario) or
replays a recorded node, and serves a RIC over E2AP (SCTP or TCP, TLS 1.3)
with the packet-statistics service model. Ships a systemd service and its
configuration in /etc/pkt-sm.")
  set(CPACK_DEBIAN_RIC_DESCRIPTION
    "E2 RIC recording the packet statistics of its agents
pkt-sm-ric serves many E2 agents, subscribes each to the
packet-statistics service model and records every indication into SQLite
or ClickHouse; pkt-sm-ric report reads the records back. Ships a systemd
service and its configuration in /etc/pkt-sm.")
  # Each package's first description line is its own synopsis: CPack then
  # prepends no project-wide summary only when the summary is its default.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
  include(CPack)
endif()
