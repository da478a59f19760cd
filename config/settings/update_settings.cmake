# The updater's build-time settings, LORQ_UPDATE_ENDPOINT and LORQ_UPDATE_PUBLIC_KEY, written
# into one generated header that the settings library and the page's configuration include.
# Script mode (cmake -P) runs it too, for the test that a set key reaches the header.
set(lorq_update_endpoint_default "https://releases.vornelith.invalid/latest.json")

function(lorq_write_update_settings header)
  foreach(name LORQ_UPDATE_ENDPOINT LORQ_UPDATE_PUBLIC_KEY)
    if("${${name}}" MATCHES "[\"\\\\\n]")
      message(FATAL_ERROR "settings: ${name} must not hold quotes, backslashes or line breaks")
    endif()
  endforeach()
  if(LORQ_UPDATE_ENDPOINT STREQUAL lorq_update_endpoint_default OR LORQ_UPDATE_PUBLIC_KEY STREQUAL "")
    set(LORQ_UPDATE_PLACEHOLDERS_CXX true)
  else()
    set(LORQ_UPDATE_PLACEHOLDERS_CXX false)
  endif()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/update_settings.hpp.in" "${header}" @ONLY)
endfunction()
