# Writes OUTPUT: the product's configuration INPUT with its cloud_url set to CLOUD_URL and
# nothing else changed, so the development executable differs from the product in that alone.
file(READ "${INPUT}" text)
string(REGEX MATCHALL "\ncloud_url:[^\n]*" found "\n${text}")
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${INPUT} must hold exactly one top-level cloud_url line")
endif()
string(REGEX REPLACE "(^|\n)cloud_url:[^\n]*" "\\1cloud_url: \"${CLOUD_URL}\"" text "${text}")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
