# Fails on an include line that runs against the layout: each folder of src/
# includes only the folders it stands on, inside a folder no include runs
# back up (no circle of includes among its files), and nothing in bindings/
# or tools/ includes a header from src/.
#   cmake -DROOT=<project root> -P check_includes.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<project root> -P check_includes.cmake")
endif()

# What each folder of src/ may include besides itself and the public headers.
# exports/ composes the others and may include any of them.
set(stands_on_model "")
set(stands_on_em "model")
set(stands_on_runtime "")
set(stands_on_steps "model;em")
set(stands_on_numerics "steps;model;em")
set(stands_on_exact "numerics;steps;model;em;runtime")
set(stands_on_factorised "numerics;steps;model;runtime")
set(stands_on_reference "numerics;steps;model;em")
set(stands_on_api "exact;factorised;numerics;steps;model;em;runtime")
set(stands_on_inference "model;runtime")
set(stands_on_exports "reference;exact;factorised;api;inference;numerics;steps;model;em;runtime")

file(GLOB src_folders LIST_DIRECTORIES true RELATIVE ${ROOT}/src ${ROOT}/src/*)
set(folders "")
foreach(f IN LISTS src_folders)
  if(IS_DIRECTORY ${ROOT}/src/${f})
    list(APPEND folders ${f})
  endif()
endforeach()

set(faults "")

# Every quoted include of `file`, one list entry per line: "<line>:<path>".
function(quoted_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${line}")
    list(APPEND found ${path})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The sources to check: in a git checkout, the files git tracks or would
# track (what a build or an install left in ignored folders, such as the
# copies R's configure makes under bindings/r/src/, is not the project's
# source); elsewhere, every source file under the folder.
find_program(git_command git)
set(listed_by_git FALSE)
if(git_command AND EXISTS ${ROOT}/.git)
  execute_process(COMMAND ${git_command} -C ${ROOT} ls-files --cached --others --exclude-standard
                          -- src bindings tools
    OUTPUT_VARIABLE git_files RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0)
    set(listed_by_git TRUE)
    string(REGEX REPLACE "\n$" "" git_files "${git_files}")
    string(REPLACE "\n" ";" git_files "${git_files}")
    list(FILTER git_files INCLUDE REGEX "\\.(hpp|cpp|h|c)$")
  endif()
endif()

# The source files under `top` (src, bindings or tools), relative to ROOT.
function(sources_under top out)
  if(listed_by_git)
    set(found ${git_files})
    list(FILTER found INCLUDE REGEX "^${top}/")
  else()
    file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${top}/*.hpp ${ROOT}/${top}/*.cpp
         ${ROOT}/${top}/*.h ${ROOT}/${top}/*.c)
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

sources_under(src src_files)
list(FILTER src_files INCLUDE REGEX "\\.(hpp|cpp|h)$")
foreach(rel IN LISTS src_files)
  string(REGEX REPLACE "^src/([^/]+)/.*" "\\1" folder "${rel}")
  if(NOT DEFINED stands_on_${folder})
    list(APPEND faults "${rel}: src/${folder}/ has no place in the layout (add it to check_includes.cmake)")
    continue()
  endif()
  quoted_includes(${ROOT}/${rel} includes)
  foreach(path IN LISTS includes)
    string(REGEX REPLACE "/.*" "" target "${path}")
    if(target STREQUAL path OR target STREQUAL folder OR target STREQUAL "exlatent")
      continue()
    endif()
    if(target IN_LIST folders AND NOT target IN_LIST stands_on_${folder})
      list(APPEND faults "${rel}: includes \"${path}\", but src/${folder}/ does not stand on src/${target}/")
    endif()
  endforeach()
endforeach()

# Inside a folder: a file (a source with its header: passes.cpp and
# passes.hpp are one) stands on a floor above everything of its folder that
# it includes; a file that includes one on its own floor or above closes a
# circle, which leaves the files on it without a floor. Found by taking away,
# again and again, every file that includes nothing of the folder still left
# (it has a floor), then every file that nothing still left includes: what
# stays is on a circle (or between two), and its arrows among what stays are
# the faults.
set(rooms "")
foreach(rel IN LISTS src_files)
  string(REGEX REPLACE "^src/([^/]+)/.*" "\\1" folder "${rel}")
  if(NOT DEFINED stands_on_${folder})
    continue()
  endif()
  string(REGEX REPLACE "^src/(.*)\\.[^./]+$" "\\1" room "${rel}")
  list(APPEND rooms ${room})
  quoted_includes(${ROOT}/${rel} includes)
  foreach(path IN LISTS includes)
    string(REGEX REPLACE "\\.[^./]+$" "" target "${path}")
    string(REGEX REPLACE "/.*" "" target_folder "${path}")
    if(target_folder STREQUAL folder AND NOT target STREQUAL room)
      list(APPEND arrows_${room} ${target})
      list(APPEND lines_${room} "${rel}: includes \"${path}\"")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES rooms)

# Takes away, until nothing changes, each room of `left` that has no arrow
# (of `kind`: arrows_ for what it includes, back_ for who includes it) to a
# room still left.
macro(take_away kind)
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    set(still "")
    foreach(r IN LISTS left)
      set(stays FALSE)
      foreach(t IN LISTS ${kind}${r})
        if(t IN_LIST left)
          set(stays TRUE)
          break()
        endif()
      endforeach()
      if(stays)
        list(APPEND still ${r})
      else()
        set(changed TRUE)
      endif()
    endforeach()
    set(left ${still})
  endwhile()
endmacro()

foreach(r IN LISTS rooms)
  foreach(t IN LISTS arrows_${r})
    list(APPEND back_${t} ${r})
  endforeach()
endforeach()
set(left ${rooms})
take_away(arrows_)
take_away(back_)
foreach(r IN LISTS left)
  foreach(line IN LISTS lines_${r})
    string(REGEX REPLACE ".*\"(.*)\\.[^./]+\"$" "\\1" t "${line}")
    if(t IN_LIST left)
      string(REGEX REPLACE "/.*" "" folder "${r}")
      list(APPEND faults "${line}, which stands on it: a circle of includes inside src/${folder}/")
    endif()
  endforeach()
endforeach()

foreach(outside IN ITEMS bindings tools)
  sources_under(${outside} files)
  foreach(rel IN LISTS files)
    quoted_includes(${ROOT}/${rel} includes)
    foreach(path IN LISTS includes)
      string(REGEX REPLACE "/.*" "" target "${path}")
      if(NOT target STREQUAL path AND target IN_LIST folders)
        list(APPEND faults "${rel}: includes \"${path}\" from src/, not a public header")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "include lines against the layout:\n${text}")
endif()
