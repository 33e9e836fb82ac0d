# The Windows plug-in as the simulator loads it: exactly the five entry points exported, and
# no DLL imported besides the system's own, the C runtime, Windows Sockets and XPLM_64.dll
# (the C++ runtime, libgcc and winpthread are linked in). Run: cmake -DOBJDUMP=... -DXPL=... -P
execute_process(COMMAND ${OBJDUMP} -p ${XPL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${XPL} failed (${rc})")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${dump}")
set(dlls "")
foreach(line IN LISTS dll_lines)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(TOUPPER "${dll}" dll)
  list(APPEND dlls "${dll}")
endforeach()
list(SORT dlls)
set(want_dlls KERNEL32.DLL MSVCRT.DLL WS2_32.DLL XPLM_64.DLL)
if(NOT dlls STREQUAL want_dlls)
  message(FATAL_ERROR "imports ${dlls}, want exactly ${want_dlls}")
endif()

# The export table's names: "[   0] XPluginDisable" lines after "[Ordinal/Name Pointer] Table".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[^\n]*\n)*)" tail "${dump}")
if(NOT tail)
  message(FATAL_ERROR "no export table in ${XPL}")
endif()
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" export_lines "${CMAKE_MATCH_1}")
set(exports "")
foreach(line IN LISTS export_lines)
  string(REGEX REPLACE "\\[ *[0-9]+\\] " "" name "${line}")
  list(APPEND exports "${name}")
endforeach()
list(SORT exports)
set(want_exports XPluginDisable XPluginEnable XPluginReceiveMessage XPluginStart XPluginStop)
if(NOT exports STREQUAL want_exports)
  message(FATAL_ERROR "exports ${exports}, want exactly ${want_exports}")
endif()

# Every simulator function the plug-in calls comes from XPLM_64.dll.
string(FIND "${dump}" "XPLMDebugString" at)
if(at LESS 0)
  message(FATAL_ERROR "XPLMDebugString is not imported")
endif()
message(STATUS "imports: ${dlls}; exports: ${exports}")
