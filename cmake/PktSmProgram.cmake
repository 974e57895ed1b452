# The installed programs: where they are installed, how they find the
# plug-in, and their manual pages.
#
# A program finds the plug-in relative to itself (PKT_SM_PLUGIN_REL, from its
# install directory to the plug-in's), so an installed tree works wherever
# it is unpacked and no build path is compiled in. The build tree gets the
# same relation through one symbolic link beside the programs' directories,
# so that a program run from the build tree finds the plug-in built with it.
#
# The manual pages are the programs' own --help, turned into roff by
# help2man at build time, so that they cannot drift from the option tables.

if(IS_ABSOLUTE "${PKT_SM_PLUGIN_DIR}")
  set(pkt_sm_plugin_full_dir "${PKT_SM_PLUGIN_DIR}")
else()
  set(pkt_sm_plugin_full_dir "${CMAKE_INSTALL_PREFIX}/${PKT_SM_PLUGIN_DIR}")
endif()
file(RELATIVE_PATH PKT_SM_PLUGIN_REL "${CMAKE_INSTALL_FULL_BINDIR}" "${pkt_sm_plugin_full_dir}")

set(pkt_sm_man_pages OFF)
if(NOT CMAKE_CROSSCOMPILING)
  find_program(HELP2MAN_EXECUTABLE help2man)
  find_program(GZIP_EXECUTABLE gzip)
  if(NOT HELP2MAN_EXECUTABLE OR NOT GZIP_EXECUTABLE)
    message(FATAL_ERROR "help2man and gzip make the manual pages: run scripts/install-deps")
  endif()
  set(pkt_sm_man_pages ON)
endif()

# pkt_sm_man_page(<target> <page name> COMPONENT <c> SUMMARY <text> [HELP_OPTION <words>])
function(pkt_sm_man_page target page)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT;SUMMARY;HELP_OPTION" "")
  if(NOT pkt_sm_man_pages)
    return()
  endif()
  if(NOT arg_HELP_OPTION)
    set(arg_HELP_OPTION --help)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
  # gzip -n: no name or time stamp, so that the page is the same on every
  # build (Debian wants manual pages compressed, and reproducibly).
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1 --version-string=${PROJECT_VERSION}
            --name=${arg_SUMMARY} --help-option=${arg_HELP_OPTION} --output=${out} $<TARGET_FILE:${target}>
    COMMAND ${GZIP_EXECUTABLE} -9nf ${out}
    DEPENDS ${target}
    COMMENT "Manual page ${page}(1) from ${target} ${arg_HELP_OPTION}"
    VERBATIM)
  add_custom_target(${page}-man ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${arg_COMPONENT})
endfunction()

# pkt_sm_program(<target> COMPONENT <c> SUMMARY <text>): installed to bin,
# finds the plug-in beside itself, has a manual page.
function(pkt_sm_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT;SUMMARY" "")
  target_compile_definitions(${target} PRIVATE PKT_SM_PLUGIN_REL="${PKT_SM_PLUGIN_REL}")
  add_dependencies(${target} pkt_sm)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${arg_COMPONENT})
  pkt_sm_man_page(${target} ${target} COMPONENT ${arg_COMPONENT} SUMMARY ${arg_SUMMARY})

  # The build tree's link, once per place it lands.
  cmake_path(APPEND CMAKE_CURRENT_BINARY_DIR ${PKT_SM_PLUGIN_REL} libpkt_sm.so OUTPUT_VARIABLE link)
  cmake_path(NORMAL_PATH link)
  get_property(made GLOBAL PROPERTY PKT_SM_PLUGIN_LINKS)
  list(FIND made "${link}" at)
  if(at EQUAL -1)
    set_property(GLOBAL APPEND PROPERTY PKT_SM_PLUGIN_LINKS "${link}")
    list(LENGTH made n)
    cmake_path(GET link PARENT_PATH dir)
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:pkt_sm> ${link}
      DEPENDS pkt_sm
      VERBATIM)
    add_custom_target(pkt_sm_plugin_link_${n} DEPENDS ${link})
    add_dependencies(${target} pkt_sm_plugin_link_${n})
  else()
    add_dependencies(${target} pkt_sm_plugin_link_${at})
  endif()
endfunction()
