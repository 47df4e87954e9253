# cmake -DFRESH=<generated now> -DCHECKED_IN=<in the tree> -DSTAMP=<file to touch> -P check.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${FRESH} ${CHECKED_IN} RESULT_VARIABLE differs)
if(differs)
  file(STRINGS ${FRESH} fresh_head LIMIT_COUNT 1)
  file(STRINGS ${CHECKED_IN} checked_in_head LIMIT_COUNT 1)
  if(fresh_head STREQUAL checked_in_head)
    set(why "It was changed after it was generated.")
  else()
    set(why "It was generated elsewhere.\n  checked in: ${checked_in_head}\n  this ICU:   ${fresh_head}")
  endif()
  message(FATAL_ERROR "${CHECKED_IN} is not what this machine's ICU gives. ${why}\n"
    "Rewrite it with `cmake --build <build folder> --target unicode_tables`, run the tests and commit it.")
endif()
file(TOUCH ${STAMP})
