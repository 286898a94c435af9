library(testthat)
library(exlatent)

test_check("exlatent")
