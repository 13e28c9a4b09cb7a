# A deployment origin with more than https:// and a host name stops the configuration, naming the
# variable; origins that are only that pass the same check. A refused origin does not stay in the
# build folder, and the refusal says how to set another.
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator> -P deployment_origins.cmake
include(${SOURCE_DIR}/cmake/Deployment.cmake)

foreach(_origin https://zaken.example.nl https://casewarden.localhost https://a https://x-1.example)
  casewarden_check_origin(ORIGIN "${_origin}")
endforeach()

# Each refused case configures the real project, which checks its deployment settings first.
set(_cases
  "port|https://zaken.example.nl:8443"
  "path|https://zaken.example.nl/app"
  "trailing slash|https://zaken.example.nl/"
  "plain http|http://zaken.example.nl"
  "user name|https://admin@zaken.example.nl"
  "query|https://zaken.example.nl?a=1"
  "fragment|https://zaken.example.nl#top"
  "no scheme|zaken.example.nl")
set(_failures "")
foreach(_variable CASEWARDEN_SERVICE_ORIGIN CASEWARDEN_SECOND_ORIGIN)
  foreach(_case IN LISTS _cases)
    string(REPLACE "|" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _value)
    set(_build ${WORK_DIR}/${_variable}-${_name})
    file(REMOVE_RECURSE ${_build})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${_build} -G ${GENERATOR} -D${_variable}=${_value}
      RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    file(REMOVE_RECURSE ${_build})
    string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
    string(FIND "${_err}" "got '${_value}'" _named)
    if(_result EQUAL 0)
      string(APPEND _failures "\n  ${_variable} with a ${_name} (${_value}): the configuration went on")
    elseif(NOT _err MATCHES "${_variable} must be https:// and a host name only" OR _named EQUAL -1)
      string(APPEND _failures "\n  ${_variable} with a ${_name} (${_value}): stopped without naming it:\n${_err}")
    endif()
  endforeach()
endforeach()
if(_failures)
  message(FATAL_ERROR "origins that should be refused:${_failures}")
endif()

# Configures the build folder with the given settings; fails the test unless the configuration
# ends as expected (0: went on; 1: refused, saying how to set another value of the variable).
function(configure build expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCASEWARDEN_TESTS=OFF ${ARGN}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
  if(expected EQUAL 0 AND NOT _result EQUAL 0)
    message(FATAL_ERROR "configuring with '${ARGN}' was refused:\n${_err}")
  elseif(expected EQUAL 1 AND _result EQUAL 0)
    message(FATAL_ERROR "configuring with '${ARGN}' went on")
  elseif(expected EQUAL 1 AND NOT _err MATCHES "give -D[A-Z_]+=<a valid value> to set another")
    message(FATAL_ERROR "configuring with '${ARGN}' was refused without saying how to set another:\n${_err}")
  endif()
endfunction()

# The value the build folder holds for the variable.
function(cached build variable out)
  file(STRINGS ${build}/CMakeCache.txt _line REGEX "^${variable}:")
  string(REGEX REPLACE "^[^=]*=" "" _value "${_line}")
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

set(_build ${WORK_DIR}/kept)
file(REMOVE_RECURSE ${_build})
configure(${_build} 0 -DCASEWARDEN_SERVICE_ORIGIN=https://zaken.example.nl
          -DCASEWARDEN_SECOND_ORIGIN=https://docs.example.nl)
foreach(_variable CASEWARDEN_SERVICE_ORIGIN CASEWARDEN_SECOND_ORIGIN)
  cached(${_build} ${_variable} _before)
  configure(${_build} 1 -D${_variable}=https://zaken.example.nl:8443)
  # As scripts/run.sh configures when given no settings.
  configure(${_build} 0)
  cached(${_build} ${_variable} _after)
  if(NOT _after STREQUAL _before)
    message(FATAL_ERROR "after a refused ${_variable} the build folder holds '${_after}', not '${_before}'")
  endif()
endforeach()

# Refused in a new build folder: the next configuration takes the default.
set(_default "${CASEWARDEN_SERVICE_ORIGIN}")
file(REMOVE_RECURSE ${_build})
configure(${_build} 1 -DCASEWARDEN_SERVICE_ORIGIN=https://zaken.example.nl:8443)
configure(${_build} 0)
cached(${_build} CASEWARDEN_SERVICE_ORIGIN _after)
if(NOT _after STREQUAL _default)
  message(FATAL_ERROR "after a refused first value the build folder holds '${_after}', not '${_default}'")
endif()
file(REMOVE_RECURSE ${_build})
