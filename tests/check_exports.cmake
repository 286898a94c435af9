# cmake -DNM=nm -DLIBRARY=libexlatent.so -P check_exports.cmake
# Fails unless `nm -D --defined-only` lists exactly the ten exported names.
set(expected
  em_zorn_kelt_exchange em_zorn_kelt_exchange_me fkeltpart1_k index_of
  nest_ez_k nest_of_fkeltpart2_k nest_of_mu_jj_den_k nest_of_mu_jj_num_k
  nest_of_sigma_jj_num_k prod_of)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  # "address type name[@version]"
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ @]+)")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
message(STATUS "exactly the ten names are exported")
