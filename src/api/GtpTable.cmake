# gtp's nine bytes come from a build setting. They are written into a
# generated header masked with a position-dependent exclusive-or and unmasked
# at run time.
set(PEXLOR_GTP_VALUE "000000000000000000" CACHE STRING "The nine bytes gtp returns, as 18 hex digits")
string(LENGTH "${PEXLOR_GTP_VALUE}" PEXLOR_GTP_VALUE_LENGTH)
if(NOT PEXLOR_GTP_VALUE MATCHES "^[0-9A-Fa-f]+$" OR NOT PEXLOR_GTP_VALUE_LENGTH EQUAL 18)
  message(FATAL_ERROR "PEXLOR_GTP_VALUE must be 18 hex digits, got '${PEXLOR_GTP_VALUE}'")
endif()

set(PEXLOR_GTP_MASK_BASE 167)
set(PEXLOR_GTP_MASK_STEP 59)
set(PEXLOR_GTP_MASKED_LIST "")
foreach(position RANGE 8)
  math(EXPR offset "${position} * 2")
  string(SUBSTRING "${PEXLOR_GTP_VALUE}" ${offset} 2 digits)
  math(EXPR masked "(0x${digits} ^ (${PEXLOR_GTP_MASK_BASE} + ${PEXLOR_GTP_MASK_STEP} * ${position})) & 0xFF"
       OUTPUT_FORMAT HEXADECIMAL)
  list(APPEND PEXLOR_GTP_MASKED_LIST ${masked})
endforeach()
list(JOIN PEXLOR_GTP_MASKED_LIST ", " PEXLOR_GTP_MASKED_BYTES)

configure_file(${CMAKE_CURRENT_LIST_DIR}/GtpTable.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/api/GtpTable.h @ONLY)
target_include_directories(pexlor_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
