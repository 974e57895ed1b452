# cmake -DSO=<libpkt_sm.so> -DCHECK_DEPS=<0|1> [-DNM=<nm>] [-DREADELF=<readelf>] -P check_plugin.cmake
# Fails unless the dynamic symbol table defines exactly make_pkt_sm_agent and
# make_pkt_sm_ric, and (with CHECK_DEPS) the library needs libc alone. A cross
# build passes its target's nm and readelf.
if(NOT NM)
  set(NM nm)
endif()
if(NOT READELF)
  set(READELF readelf)
endif()

execute_process(COMMAND ${NM} -D --defined-only ${SO} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${SO}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${syms}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "make_pkt_sm_agent;make_pkt_sm_ric")
  message(FATAL_ERROR "exported symbols are [${names}], expected exactly make_pkt_sm_agent and make_pkt_sm_ric")
endif()

if(CHECK_DEPS)
  execute_process(COMMAND ${READELF} -d ${SO} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dyn}")
  if(NOT needed STREQUAL "Shared library: [libc.so.6]")
    message(FATAL_ERROR "needed libraries are [${needed}], expected libc.so.6 only")
  endif()
endif()
message(STATUS "${SO}: exports and dependencies as expected")
