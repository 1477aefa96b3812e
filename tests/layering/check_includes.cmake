cmake_minimum_required(VERSION 3.25)
# Checks that each source file under ROOT includes only its own folder and the folders below it.
# The table is the picture of docs/layers.md: a folder, then what it may include besides itself.
# tools/, tests/, bench/, fuzz/ and examples/ stand on top and may include any library folder;
# a program folder (tools/<program>/) includes no other program's folder. Every other folder that
# holds sources needs a row of its own.
set(layers
  "bytes|"
  "geodesy|"
  "resources|"
  "platform/kernel|"
  "platform/ui|platform/kernel"
  "platform/com|platform/kernel"
  "state|platform/kernel"
  "recording|bytes"
  "echo|state platform/kernel"
  "gps|state bytes geodesy recording platform/kernel"
  "serial|state bytes platform/kernel platform/ui"
  "control|state bytes geodesy recording echo gps serial platform/kernel platform/ui resources"
  "control/shell|control state bytes geodesy recording echo gps serial platform/kernel platform/ui platform/com resources"
  "launcher|"
  "cmake|"
  # The application tier: libraries the programs share, above the control.
  "cli|"
  "document|geodesy cli"
  "sim|serial bytes"
  "host|cli control/shell control state bytes geodesy recording gps platform/kernel platform/ui platform/com"
  "live|host document sim cli control state bytes geodesy recording gps platform/kernel platform/ui platform/com"
  "export|cli"
  "export/files|recording bytes"
  "export/survey|export/files state bytes geodesy recording gps platform/kernel"
  "export/rinex|export export/files cli state bytes geodesy recording gps platform/kernel"
  "export/ppk|export export/files export/survey export/rinex cli state bytes geodesy recording gps platform/kernel"
  "export/gis|export export/files export/survey export/ppk cli state bytes geodesy recording gps platform/kernel"
  "export/report|export export/files export/survey export/ppk document cli state bytes geodesy recording gps platform/kernel"
  "replay|cli host state bytes geodesy recording echo gps platform/kernel"
  "dump|export/files cli recording gps bytes")
set(top tools tests bench fuzz examples)

set(folders "")
foreach(row ${layers})
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 folder)
  list(APPEND folders ${folder})
endforeach()

# The deepest known folder a path lies in ("control/shell" before "control").
function(folder_of path out)
  set(best "")
  foreach(f ${folders} ${top})
    string(LENGTH "${f}" n)
    string(LENGTH "${best}" nb)
    if((path STREQUAL f OR path MATCHES "^${f}/") AND n GREATER nb)
      set(best ${f})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.hpp ${ROOT}/*.cpp ${ROOT}/*.hpp.in)
set(failures 0)
foreach(src ${sources})
  if(src MATCHES "^(build|\\.git)")
    continue()
  endif()
  folder_of(${src} mine)
  if(mine STREQUAL "tools")
    # Programs share code through the library folders, never through each other.
    string(REGEX MATCH "^tools/[^/]+/" program "${src}")
    if(program STREQUAL "")
      continue()
    endif()
    file(STRINGS ${ROOT}/${src} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"tools/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" path "${line}")
      string(FIND "${path}" "${program}" at)
      if(NOT at EQUAL 0)
        message(NOTICE "layering: ${src} includes ${path}: a program including another program's folder")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
    continue()
  endif()
  if(mine IN_LIST top)
    continue()
  endif()
  get_filename_component(dir ${src} DIRECTORY)
  if(NOT dir IN_LIST folders)
    message(NOTICE "layering: ${src}: its folder ${dir}/ has no row here nor in docs/layers.md")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  set(allowed "")
  foreach(row ${layers})
    string(REPLACE "|" ";" parts "${row}")
    list(GET parts 0 folder)
    if(folder STREQUAL mine)
      list(LENGTH parts n)
      if(n GREATER 1)
        list(GET parts 1 below)
        string(REPLACE " " ";" allowed "${below}")
      endif()
    endif()
  endforeach()
  file(STRINGS ${ROOT}/${src} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" path "${line}")
    if(NOT path MATCHES "/")
      continue()
    endif()
    folder_of(${path} theirs)
    if(theirs STREQUAL "" OR theirs STREQUAL mine OR theirs IN_LIST allowed)
      continue()
    endif()
    message(NOTICE "layering: ${src} (${mine}) includes ${path} (${theirs}): an include pointing up")
    math(EXPR failures "${failures} + 1")
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layering fault(s); see docs/layers.md")
endif()
