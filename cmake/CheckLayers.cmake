# Run as a test: cmake -DROOT=<source dir> -P CheckLayers.cmake
#
# The shared agent runtime and the desktop back end never include the terminal
# program (tamsu/cli) or the terminal UI (tamsu/tui), no two parts of the
# runtime include each other, and the back end's folders and their tests
# include only their own floor and those below (the floors are written down
# below), by a public or a private header alike. A part is a
# folder of the runtime (its headers and sources together) or a file at the
# runtime's top.
cmake_minimum_required(VERSION 3.20)

set(failures "")

function(_includes_of file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(result "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${line}")
    list(APPEND result "${path}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

foreach(module agent/runtime app/desktop/backend)
  file(GLOB_RECURSE files ${ROOT}/${module}/include/*.hpp ${ROOT}/${module}/src/*.cpp ${ROOT}/${module}/src/*.hpp
       ${ROOT}/${module}/tests/*.cpp ${ROOT}/${module}/tests/*.hpp)
  foreach(file IN LISTS files)
    _includes_of(${file} includes)
    foreach(path IN LISTS includes)
      if(path MATCHES "^tamsu/(cli|tui)/")
        file(RELATIVE_PATH rel ${ROOT} ${file})
        list(APPEND failures "${rel} includes ${path}")
      endif()
    endforeach()
  endforeach()
endforeach()

# The part a runtime file belongs to: its first folder below the include root
# or src/, or its own name (without extension) at the top.
function(_part_of rel out)
  string(REGEX REPLACE "^(include/tamsu/runtime|src)/" "" inner "${rel}")
  if(inner MATCHES "/")
    string(REGEX REPLACE "/.*" "" part "${inner}")
  else()
    string(REGEX REPLACE "\\.[a-z]+$" "" part "${inner}")
  endif()
  set(${out} "${part}" PARENT_SCOPE)
endfunction()

set(runtime ${ROOT}/agent/runtime)
file(GLOB_RECURSE files RELATIVE ${runtime} ${runtime}/include/*.hpp ${runtime}/src/*.cpp ${runtime}/src/*.hpp)
set(edges "")
foreach(rel IN LISTS files)
  _part_of(${rel} from)
  _includes_of(${runtime}/${rel} includes)
  get_filename_component(dir ${rel} DIRECTORY)
  foreach(path IN LISTS includes)
    if(path MATCHES "^tamsu/runtime/")
      string(REGEX REPLACE "^tamsu/runtime/" "include/tamsu/runtime/" target "${path}")
    elseif(EXISTS ${runtime}/${dir}/${path})
      set(target "${dir}/${path}")
    elseif(EXISTS ${runtime}/src/${path})
      set(target "src/${path}")
    else()
      continue()
    endif()
    _part_of(${target} to)
    if(NOT from STREQUAL to)
      list(APPEND edges "${from}>${to}")
      set(via_${from}_${to} "${rel} includes ${path}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES edges)
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" pair "${edge}")
  list(GET pair 0 a)
  list(GET pair 1 b)
  if("${b}>${a}" IN_LIST edges AND a STRLESS b)
    list(APPEND failures "runtime parts ${a} and ${b} include each other: ${via_${a}_${b}}; ${via_${b}_${a}}")
  endif()
endforeach()

# The desktop back end's folders stand on floors, lowest first; a folder
# includes only its own floor and those below it (the folders of one floor
# not each other either way round: none does). A folder's tests stand on its
# floor too. program/ is the composition root above them all and is not
# checked, nor are the tests that drive the whole program (tests/program,
# tests/interface_e2e) and the tests' shared helpers at the top of tests/.
# A file at the top of the tree (checked.hpp) stands on the first floor.
set(desktop_floors
    "checked app_config platform"
    "updater"
    "shell"
    "framework windows projects workspace voice_message"
    "host"
    "cloud_account"
    "auth"
    "canonical_sessions"
    "remote_image"
    "link_preview"
    "chat"
    "skill_library"
    "digest_calendar"
    "digest_calendar_sync")
# Tests that drive their folder together with a folder above it, as the
# program registers the two; each says why it cannot stand alone.
set(desktop_tests_above
    # The device calendars' events are written through the calendar sync's commands.
    "tests/digest_calendar/eds_store_test.cpp")
set(floor 0)
foreach(folders IN LISTS desktop_floors)
  string(REPLACE " " ";" folders "${folders}")
  foreach(folder IN LISTS folders)
    set(floor_of_${folder} ${floor})
  endforeach()
  math(EXPR floor "${floor} + 1")
endforeach()

# The folder a back end file belongs to: its first folder below the include
# root, src/ or tests/, or its own name (without extension) at the top.
function(_desktop_folder_of rel out)
  string(REGEX REPLACE "^(include/tamsu/desktop|src|tests)/" "" inner "${rel}")
  string(REGEX REPLACE "/.*|\\.[a-z]+$" "" folder "${inner}")
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

set(desktop ${ROOT}/app/desktop/backend)
file(GLOB_RECURSE files RELATIVE ${desktop} ${desktop}/include/*.hpp ${desktop}/src/*.cpp ${desktop}/src/*.hpp
     ${desktop}/tests/*.cpp ${desktop}/tests/*.hpp)
foreach(rel IN LISTS files)
  _desktop_folder_of(${rel} from)
  if(rel MATCHES "^tests/([^/]+|program/.*|interface_e2e/.*)$" OR rel IN_LIST desktop_tests_above)
    continue()
  endif()
  if(NOT DEFINED floor_of_${from})
    list(APPEND failures "app/desktop/backend/${rel}: the folder ${from} stands on no floor (CheckLayers.cmake)")
    continue()
  endif()
  _includes_of(${desktop}/${rel} includes)
  get_filename_component(dir ${rel} DIRECTORY)
  foreach(path IN LISTS includes)
    # A public header by its path below the include root; a private one (the
    # folder's own or another's) beside the file, below src/ or below tests/.
    if(path MATCHES "^tamsu/desktop/")
      string(REGEX REPLACE "^tamsu/desktop/" "include/tamsu/desktop/" target "${path}")
    elseif(EXISTS ${desktop}/${dir}/${path})
      get_filename_component(target ${desktop}/${dir}/${path} ABSOLUTE)
      file(RELATIVE_PATH target ${desktop} ${target})
    elseif(EXISTS ${desktop}/src/${path})
      set(target "src/${path}")
    elseif(EXISTS ${desktop}/tests/${path})
      set(target "tests/${path}")
    else()
      continue()
    endif()
    _desktop_folder_of(${target} to)
    if(NOT DEFINED floor_of_${to} OR to STREQUAL from OR floor_of_${to} LESS floor_of_${from})
      continue()
    endif()
    list(APPEND failures "app/desktop/backend/${rel} (${from}) includes ${path}, not on a floor below it")
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Layering broken:\n  ${text}")
endif()
message(STATUS "Layers hold")
