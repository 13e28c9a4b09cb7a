# Deployment settings, fixed at build time. The program reads no file, variable or option of its
# own at run time; a deployment changes these cache variables instead.
set(CASEWARDEN_SERVICE_ORIGIN "https://casewarden.example" CACHE STRING
    "Origin of the service: https:// and a host name; the start page is its /new")
set(CASEWARDEN_SECOND_ORIGIN "https://casewarden-docs.example" CACHE STRING
    "Second origin of the service, on another domain; its pages may call the same commands")
set(CASEWARDEN_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjNBRjRCRDZGNERFMjAwMApSV1FBSU43MDFrdXZZN2xSWmVtNFJiNjc3UFFBSHBiRlhIczFjOW5Mby9JRWRXMnF0M0NId0I1SQo=" CACHE STRING
    "Release-signing public key: the Base64 form (152 characters) of a two-line minisign public-key file")

# Stops the configuration over a refused setting without keeping it: the build folder goes back
# to the value it last accepted (or the default), so a later configuration without the setting,
# as scripts/run.sh makes, is not refused over and over.
function(casewarden_refuse variable reason)
  if(DEFINED CACHE{_CASEWARDEN_ACCEPTED_${variable}})
    set_property(CACHE ${variable} PROPERTY VALUE "${_CASEWARDEN_ACCEPTED_${variable}}")
    set(_kept "keeps ${variable}=${_CASEWARDEN_ACCEPTED_${variable}}")
  else()
    unset(${variable} CACHE)
    set(_kept "goes back to the default ${variable}")
  endif()
  message(FATAL_ERROR "${reason}\nThe build folder ${_kept}; give -D${variable}=<a valid value> to set another.")
endfunction()

# An origin is "https://" and a host name, nothing more: the program builds its addresses from it
# and compares page origins with it, which a port, path, user name, query or fragment would break.
function(casewarden_check_origin variable value)
  if(NOT "${value}" MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    casewarden_refuse(${variable} "${variable} must be https:// and a host name only (no port, path, user name, \
query or fragment), for example https://zaken.example.nl; got '${value}'")
  endif()
endfunction()

foreach(_var CASEWARDEN_SERVICE_ORIGIN CASEWARDEN_SECOND_ORIGIN)
  casewarden_check_origin(${_var} "${${_var}}")
endforeach()
if(NOT "${CASEWARDEN_UPDATER_PUBKEY}" MATCHES "^[A-Za-z0-9+/]+=*$")
  casewarden_refuse(CASEWARDEN_UPDATER_PUBKEY
                    "CASEWARDEN_UPDATER_PUBKEY must be Base64 text, got '${CASEWARDEN_UPDATER_PUBKEY}'")
endif()
string(LENGTH "${CASEWARDEN_UPDATER_PUBKEY}" _len)
if(NOT _len EQUAL 152)
  casewarden_refuse(CASEWARDEN_UPDATER_PUBKEY "CASEWARDEN_UPDATER_PUBKEY must be 152 characters long, got ${_len}")
endif()
foreach(_var CASEWARDEN_SERVICE_ORIGIN CASEWARDEN_SECOND_ORIGIN CASEWARDEN_UPDATER_PUBKEY)
  set(_CASEWARDEN_ACCEPTED_${_var} "${${_var}}" CACHE INTERNAL "")
endforeach()
