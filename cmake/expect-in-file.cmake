# expect(file text) for the tests that run a CMake script with -P: fails unless the file
# holds the text.
function(expect header text)
  file(READ "${header}" content)
  string(FIND "${content}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${header} lacks: ${text}")
  endif()
endfunction()
