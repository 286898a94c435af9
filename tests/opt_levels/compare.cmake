# cmake -DPROGRAMS="a;b;c" -P compare.cmake
# Runs each workload program and fails unless all outputs are identical.
# Where two NaNs meet in one operation x86 passes on the first operand's, and
# which operand is first is the compiler's choice, so the sign of a NaN in a
# degenerate fit's trace ("nan" or "-nan") is not compared.
set(first "")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${program} OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} failed")
  endif()
  string(REPLACE "-nan" "nan" output "${output}")
  if(first STREQUAL "")
    set(first "${program}")
    set(reference "${output}")
  elseif(NOT output STREQUAL reference)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/first.txt "${reference}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/differs.txt "${output}")
    message(FATAL_ERROR "${program} differs from ${first}: see first.txt, differs.txt in "
                        "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endforeach()
string(LENGTH "${reference}" size)
message(STATUS "identical outputs (${size} bytes)")
