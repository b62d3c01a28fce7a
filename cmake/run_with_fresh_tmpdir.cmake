# Runs a command with TMPDIR set to a fresh directory DIR, then removes DIR. Fails if the command fails
# or leaves anything in DIR: what a test creates there, it removes.
#   cmake -DDIR=<dir> -P run_with_fresh_tmpdir.cmake <command> [<arg>...]
if(NOT DEFINED DIR)
  message(FATAL_ERROR "run_with_fresh_tmpdir.cmake needs -DDIR=...")
endif()

# The command: every argument after the script's own path.
set(command "")
set(after_script FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(after_script)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL CMAKE_CURRENT_LIST_FILE)
    set(after_script TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "run_with_fresh_tmpdir.cmake: no command given")
endif()

file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
set(ENV{TMPDIR} "${DIR}")
execute_process(COMMAND ${command} RESULT_VARIABLE rc)
file(GLOB left LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${command} failed (${rc})")
endif()
if(left)
  message(FATAL_ERROR "${command} left in its temporary directory: ${left}")
endif()
file(REMOVE_RECURSE "${DIR}")
