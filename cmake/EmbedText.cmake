# Turns a text file into a C++ source that defines it as a string constant,
# so that the program and the documents built from the file cannot drift
# apart. Run as a script:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -P EmbedText.cmake
# The source defines `extern const char SYMBOL[]`.
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedText.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" text)
set(delimiter "velotrix_text")
if(text MATCHES "\\)${delimiter}\"")
  message(FATAL_ERROR "EmbedText.cmake: ${INPUT} contains the delimiter )${delimiter}\"")
endif()

set(content "// Generated from ${INPUT}; edit that file instead.\n")
string(APPEND content "extern const char ${SYMBOL}[];\n")
string(APPEND content "const char ${SYMBOL}[] = R\"${delimiter}(${text})${delimiter}\";\n")

# Rewritten only when it changes, so an unchanged text compiles nothing.
file(WRITE "${OUTPUT}.tmp" "${content}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
