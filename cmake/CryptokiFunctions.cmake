# The names of the PKCS#11 functions the processor calls, read from their one
# list (src/token/CryptokiFunctions.h, one PEXLOR_CK_FUNCTION line each); a
# change to the list configures the directory again.
function(pexlor_cryptoki_functions out_var list_file)
  file(STRINGS "${list_file}" lines REGEX "^PEXLOR_CK_FUNCTION\\(")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^PEXLOR_CK_FUNCTION\\(([A-Za-z0-9_]+),.*" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no PEXLOR_CK_FUNCTION line in ${list_file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
