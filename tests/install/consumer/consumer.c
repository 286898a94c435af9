/* Calls the installed library as a host does: every argument by address. */
#include <stdio.h>

#include <exlatent.h>

int main(void) {
  int n_class = 3, n_dim = 3, pattern[3] = {2, 0, 1};
  int index = index_of(&n_class, &n_dim, pattern);
  if (index != 19) {
    fprintf(stderr, "index_of gave %d, expected 19\n", index);
    return 1;
  }
  puts("ok");
  return 0;
}
