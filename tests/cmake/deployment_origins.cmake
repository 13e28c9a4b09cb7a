# A deployment origin with more than https:// and a host name stops the configuration, naming the
# variable; origins that are only that pass the same check.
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
    if(_result EQUAL 0)
      string(APPEND _failures "\n  ${_variable} with a ${_name} (${_value}): the configuration went on")
    elseif(NOT _err MATCHES "${_variable} must be https:// and a host name only")
      string(APPEND _failures "\n  ${_variable} with a ${_name} (${_value}): stopped without naming it:\n${_err}")
    endif()
  endforeach()
endforeach()
if(_failures)
  message(FATAL_ERROR "origins that should be refused:${_failures}")
endif()
