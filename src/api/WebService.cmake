# Web service endpoints, trust store and limits of pdr (see README).
set(PEXLOR_DEFAULT_SERVICE_HOST "service.example.invalid" CACHE STRING
  "Host of the web service's default endpoint (selector 0), optionally host:port")
set(PEXLOR_ALTERNATE_SERVICE_HOST "alternate.example.invalid" CACHE STRING
  "Host of the web service's alternate endpoint (port 55837)")
set(PEXLOR_SERVICE_CA_FILE "" CACHE FILEPATH
  "The one CA file pdr trusts; empty keeps libcurl's default store (the Windows root store on Windows)")
set(PEXLOR_SERVICE_STALL_SECONDS 60 CACHE STRING
  "Seconds pdr waits for a connection, or for a transfer moving less than a byte a second")
set(PEXLOR_SERVICE_MAX_ANSWER_BYTES 67108864 CACHE STRING
  "Largest answer body pdr takes; a larger one ends as a failed transfer")
function(pexlor_web_service_settings target default_host alternate_host ca_file stall_seconds max_answer_bytes)
  target_compile_definitions(${target} PRIVATE
    PEXLOR_DEFAULT_SERVICE_HOST="${default_host}"
    PEXLOR_ALTERNATE_SERVICE_HOST="${alternate_host}"
    PEXLOR_SERVICE_CA_FILE="${ca_file}"
    PEXLOR_SERVICE_STALL_SECONDS=${stall_seconds}L
    PEXLOR_SERVICE_MAX_ANSWER_BYTES=${max_answer_bytes}L)
endfunction()
pexlor_web_service_settings(pexlor_core "${PEXLOR_DEFAULT_SERVICE_HOST}"
  "${PEXLOR_ALTERNATE_SERVICE_HOST}" "${PEXLOR_SERVICE_CA_FILE}"
  "${PEXLOR_SERVICE_STALL_SECONDS}" "${PEXLOR_SERVICE_MAX_ANSWER_BYTES}")

# Test-only twin of the library whose pdr posts to a local test server
# trusting only the test's CA, with limits small enough for quick tests; the
# release library keeps the settings above.
if(PEXLOR_BUILD_TESTS AND NOT WIN32)
  set(PEXLOR_SERVICETEST_DEFAULT_PORT 55836 CACHE STRING
    "Port of the local test server's default endpoint")
  set(PEXLOR_SERVICETEST_CA_FILE ${PROJECT_BINARY_DIR}/servicetest-ca/ca.pem PARENT_SCOPE)
  set(PEXLOR_SERVICETEST_STALL_SECONDS 2)
  set(PEXLOR_SERVICETEST_MAX_ANSWER_BYTES 12582912)
  set(PEXLOR_SERVICETEST_STALL_SECONDS ${PEXLOR_SERVICETEST_STALL_SECONDS} PARENT_SCOPE)
  set(PEXLOR_SERVICETEST_MAX_ANSWER_BYTES ${PEXLOR_SERVICETEST_MAX_ANSWER_BYTES} PARENT_SCOPE)
  add_library(pexlor_servicetest_web OBJECT ${CMAKE_CURRENT_LIST_DIR}/WebServicePost.cpp
    ${PROJECT_SOURCE_DIR}/tests/api/WebTestHeap.cpp)
  target_link_libraries(pexlor_servicetest_web PRIVATE pexlor_core)
  target_compile_definitions(pexlor_servicetest_web PRIVATE PEXLOR_SERVICE_TEST_HEAP)
  pexlor_web_service_settings(pexlor_servicetest_web "127.0.0.1:${PEXLOR_SERVICETEST_DEFAULT_PORT}"
    "localhost" "${PROJECT_BINARY_DIR}/servicetest-ca/ca.pem"
    ${PEXLOR_SERVICETEST_STALL_SECONDS} ${PEXLOR_SERVICETEST_MAX_ANSWER_BYTES})
  add_library(PexlorToken_servicetest SHARED
    "$<FILTER:$<TARGET_OBJECTS:pexlor_core>,EXCLUDE,/WebServicePost\\.cpp\\.o$>"
    $<TARGET_OBJECTS:pexlor_servicetest_web>)
  target_link_libraries(PexlorToken_servicetest PRIVATE
    $<TARGET_PROPERTY:pexlor_core,INTERFACE_LINK_LIBRARIES>)
  target_link_options(PexlorToken_servicetest PRIVATE -Wl,--no-undefined)
endif()
