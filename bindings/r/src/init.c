/*
 * Registers the package's native routines with R. The ten library functions
 * are registered under their own names, so that R code calls them as any .C
 * host would, .C("index_of", ...); R checks the type of every argument
 * against the tables below before the call.
 *
 * .C discards a routine's return value, so each of the seven value-returning
 * functions also has a twin, NAME_value, that takes one more argument and
 * writes the value there (value_shims.cpp). The R functions of the package
 * reach the C++ API through the .Call routines of api.cpp.
 */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "exlatent.h"
#include "value_shims.h"

#define I INTSXP
#define D REALSXP

static R_NativePrimitiveArgType index_of_t[] = {I, I, I};
static R_NativePrimitiveArgType prod_of_t[] = {I, I, I, I, I, I, D, D, D};
static R_NativePrimitiveArgType diagonal_part_t[] = {I, I, I, I, D, D, D, D, D};
static R_NativePrimitiveArgType pattern_sum_t[] = {I, I, I, I, I, I, D, D, D};
static R_NativePrimitiveArgType nest_ez_t[] = {I, I, I, I, I, I, D, D, D, D, D, D};
static R_NativePrimitiveArgType cell_sum_t[] = {I, I, I, I, I, I, I, I, D, D, D, D, D};
static R_NativePrimitiveArgType driver_t[] = {I, I, I, I, I, D, D, D, D, D, D, D, D, I, I, I, I};

static R_NativePrimitiveArgType index_of_value_t[] = {I, I, I, I};
static R_NativePrimitiveArgType prod_of_value_t[] = {I, I, I, I, I, I, D, D, D, D};
static R_NativePrimitiveArgType diagonal_part_value_t[] = {I, I, I, I, D, D, D, D, D, D};
static R_NativePrimitiveArgType pattern_sum_value_t[] = {I, I, I, I, I, I, D, D, D, D};
static R_NativePrimitiveArgType cell_sum_value_t[] = {I, I, I, I, I, I, I, I, D, D, D, D, D, D};
#define ROUTINE(name, types) {#name, (DL_FUNC) &name, sizeof(types) / sizeof(types[0]), types}

static const R_CMethodDef c_methods[] = {
    ROUTINE(index_of, index_of_t),
    ROUTINE(prod_of, prod_of_t),
    ROUTINE(fkeltpart1_k, diagonal_part_t),
    ROUTINE(nest_of_fkeltpart2_k, pattern_sum_t),
    ROUTINE(nest_ez_k, nest_ez_t),
    ROUTINE(nest_of_mu_jj_num_k, cell_sum_t),
    ROUTINE(nest_of_mu_jj_den_k, cell_sum_t),
    ROUTINE(nest_of_sigma_jj_num_k, cell_sum_t),
    ROUTINE(em_zorn_kelt_exchange, driver_t),
    ROUTINE(em_zorn_kelt_exchange_me, driver_t),
    ROUTINE(index_of_value, index_of_value_t),
    ROUTINE(prod_of_value, prod_of_value_t),
    ROUTINE(fkeltpart1_k_value, diagonal_part_value_t),
    ROUTINE(nest_of_fkeltpart2_k_value, pattern_sum_value_t),
    ROUTINE(nest_of_mu_jj_num_k_value, cell_sum_value_t),
    ROUTINE(nest_of_mu_jj_den_k_value, cell_sum_value_t),
    ROUTINE(nest_of_sigma_jj_num_k_value, cell_sum_value_t),
    {NULL, NULL, 0, NULL}};

SEXP exlatent_r_fit(SEXP, SEXP, SEXP);
SEXP exlatent_r_posterior(SEXP, SEXP, SEXP);
SEXP exlatent_r_default_start(SEXP, SEXP, SEXP);
SEXP exlatent_r_simulate(SEXP, SEXP, SEXP);
SEXP exlatent_r_choose_start(SEXP, SEXP, SEXP);
SEXP exlatent_r_concordance(SEXP, SEXP, SEXP);
SEXP exlatent_r_ranked_list(SEXP, SEXP);
SEXP exlatent_r_null_fit(SEXP, SEXP, SEXP);
SEXP exlatent_r_default_null(SEXP, SEXP, SEXP);
SEXP exlatent_r_select_model(SEXP, SEXP);
SEXP exlatent_r_null_mixture_signs(SEXP, SEXP);
SEXP exlatent_r_poor_optimum_statement(SEXP, SEXP, SEXP, SEXP);
SEXP exlatent_r_dimension_labels(SEXP, SEXP);
SEXP exlatent_r_default_signs(SEXP);
SEXP exlatent_r_class_names(SEXP, SEXP);
SEXP exlatent_r_pattern_names(SEXP, SEXP);
SEXP exlatent_r_version(void);
SEXP exlatent_r_available_cpus(void);

#define CALL(name, n) {#name, (DL_FUNC) &name, n}

static const R_CallMethodDef call_methods[] = {
    CALL(exlatent_r_fit, 3),
    CALL(exlatent_r_posterior, 3),
    CALL(exlatent_r_default_start, 3),
    CALL(exlatent_r_simulate, 3),
    CALL(exlatent_r_choose_start, 3),
    CALL(exlatent_r_concordance, 3),
    CALL(exlatent_r_ranked_list, 2),
    CALL(exlatent_r_null_fit, 3),
    CALL(exlatent_r_default_null, 3),
    CALL(exlatent_r_select_model, 2),
    CALL(exlatent_r_null_mixture_signs, 2),
    CALL(exlatent_r_poor_optimum_statement, 4),
    CALL(exlatent_r_dimension_labels, 2),
    CALL(exlatent_r_default_signs, 1),
    CALL(exlatent_r_class_names, 2),
    CALL(exlatent_r_pattern_names, 2),
    CALL(exlatent_r_version, 0),
    CALL(exlatent_r_available_cpus, 0),
    {NULL, NULL, 0}};

void attribute_visible R_init_exlatent(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
