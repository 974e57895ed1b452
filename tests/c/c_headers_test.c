/* Compiled as C11 with the library's warnings: every public header of the
 * tree must be usable from a C host. */
#include "util/sm_check.h"

int main(void)
{
  return 0;
}
