# Web service endpoints and trust store of pdr (see README).
set(PEXLOR_DEFAULT_SERVICE_HOST "service.example.invalid" CACHE STRING
  "Host of the web service's default endpoint (selector 0), optionally host:port")
set(PEXLOR_ALTERNATE_SERVICE_HOST "alternate.example.invalid" CACHE STRING
  "Host of the web service's alternate endpoint (port 55837)")
set(PEXLOR_SERVICE_CA_FILE "" CACHE FILEPATH
  "CA file pdr trusts instead of libcurl's default store; empty keeps the default")
function(pexlor_web_service_settings target default_host alternate_host ca_file)
  set(ca_dir "")
  if(ca_file)
    # The file's own folder is the CA directory, so nothing else is trusted.
    get_filename_component(ca_dir "${ca_file}" DIRECTORY)
  endif()
  target_compile_definitions(${target} PRIVATE
    PEXLOR_DEFAULT_SERVICE_HOST="${default_host}"
    PEXLOR_ALTERNATE_SERVICE_HOST="${alternate_host}"
    PEXLOR_SERVICE_CA_FILE="${ca_file}"
    PEXLOR_SERVICE_CA_PATH="${ca_dir}")
endfunction()
pexlor_web_service_settings(pexlor_core "${PEXLOR_DEFAULT_SERVICE_HOST}"
  "${PEXLOR_ALTERNATE_SERVICE_HOST}" "${PEXLOR_SERVICE_CA_FILE}")

# Test-only twin of the library whose pdr posts to a local test server
# trusting only the test's CA; the release library keeps the settings above.
if(PEXLOR_BUILD_TESTS AND NOT WIN32)
  set(PEXLOR_SERVICETEST_DEFAULT_PORT 55836 CACHE STRING
    "Port of the local test server's default endpoint")
  set(PEXLOR_SERVICETEST_CA_FILE ${PROJECT_BINARY_DIR}/servicetest-ca/ca.pem PARENT_SCOPE)
  add_library(pexlor_servicetest_web OBJECT ${CMAKE_CURRENT_LIST_DIR}/WebServicePost.cpp
    ${PROJECT_SOURCE_DIR}/tests/api/WebTestHeap.cpp)
  target_link_libraries(pexlor_servicetest_web PRIVATE pexlor_core)
  target_compile_definitions(pexlor_servicetest_web PRIVATE PEXLOR_SERVICE_TEST_HEAP)
  pexlor_web_service_settings(pexlor_servicetest_web "127.0.0.1:${PEXLOR_SERVICETEST_DEFAULT_PORT}"
    "localhost" "${PROJECT_BINARY_DIR}/servicetest-ca/ca.pem")
  add_library(PexlorToken_servicetest SHARED
    "$<FILTER:$<TARGET_OBJECTS:pexlor_core>,EXCLUDE,/WebServicePost\\.cpp\\.o$>"
    $<TARGET_OBJECTS:pexlor_servicetest_web>)
  target_link_libraries(PexlorToken_servicetest PRIVATE
    $<TARGET_PROPERTY:pexlor_core,INTERFACE_LINK_LIBRARIES>)
  target_link_options(PexlorToken_servicetest PRIVATE -Wl,--no-undefined)
endif()
