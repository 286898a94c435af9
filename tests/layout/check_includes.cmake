# Fails on an include line that runs against the layout: each folder of src/
# includes only the folders it stands on, and nothing in bindings/ or tools/
# includes a header from src/.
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
