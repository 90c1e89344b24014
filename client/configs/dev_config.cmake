# Writes OUTPUT: the product's configuration INPUT with its cloud_url set to CLOUD_URL and each
# connection timing named in SETTINGS ("key=value;key=value") set to its value, nothing else
# changed, so that a development or test executable differs from the product in those alone.
file(READ "${INPUT}" text)

function(replace_line key value indent)
  string(REGEX MATCHALL "\n${indent}${key}:[^\n]*" found "\n${text}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${INPUT} must hold exactly one '${indent}${key}:' line")
  endif()
  string(REGEX REPLACE "(^|\n)${indent}${key}:[^\n]*" "\\1${indent}${key}: ${value}" replaced
         "${text}")
  set(text "${replaced}" PARENT_SCOPE)
endfunction()

replace_line(cloud_url "\"${CLOUD_URL}\"" "")
foreach(setting IN LISTS SETTINGS)
  string(REGEX MATCH "^([a-z_]+)=(.+)$" matched "${setting}")
  if(NOT matched)
    message(FATAL_ERROR "a setting reads key=value, not '${setting}'")
  endif()
  replace_line(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} "  ")
endforeach()

file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
