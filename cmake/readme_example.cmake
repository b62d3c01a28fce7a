# Fails unless README.md holds the embedding example file verbatim.
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "${example}" pos)
if(pos EQUAL -1)
  message(FATAL_ERROR "README.md does not hold ${EXAMPLE} verbatim")
endif()
