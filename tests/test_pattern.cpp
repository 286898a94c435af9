/*
 * Checks that index_of reads 2, 0, 1 as base-3 digits, most significant first: 2*9 + 0*3 + 1 = 19.
 */
#include <gtest/gtest.h>
#include "exlatent.h"
TEST(Smoke, Index) { int k=3, j=3, p[3]={2,0,1}; EXPECT_EQ(index_of(&k,&j,p), 19); }
