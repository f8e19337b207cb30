# gtp's nine bytes come from a build setting. They are written into a
# generated header masked with a position-dependent exclusive-or and unmasked
# at run time.
set(PEXLOR_GTP_VALUE "000000000000000000" CACHE STRING "The nine bytes gtp returns, as 18 hex digits")

# Writes api/GtpTable.h under folder for value, 18 hex digits.
function(pexlor_gtp_table value folder)
  string(LENGTH "${value}" value_length)
  if(NOT value MATCHES "^[0-9A-Fa-f]+$" OR NOT value_length EQUAL 18)
    message(FATAL_ERROR "PEXLOR_GTP_VALUE must be 18 hex digits, got '${value}'")
  endif()

  set(PEXLOR_GTP_MASK_BASE 167)
  set(PEXLOR_GTP_MASK_STEP 59)
  set(masked_list "")
  foreach(position RANGE 8)
    math(EXPR offset "${position} * 2")
    string(SUBSTRING "${value}" ${offset} 2 digits)
    math(EXPR masked "(0x${digits} ^ (${PEXLOR_GTP_MASK_BASE} + ${PEXLOR_GTP_MASK_STEP} * ${position})) & 0xFF"
         OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND masked_list ${masked})
  endforeach()
  list(JOIN masked_list ", " PEXLOR_GTP_MASKED_BYTES)

  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/GtpTable.h.in ${folder}/api/GtpTable.h @ONLY)
endfunction()

pexlor_gtp_table("${PEXLOR_GTP_VALUE}" ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_include_directories(pexlor_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
