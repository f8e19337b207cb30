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
