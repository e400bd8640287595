/* The prebuilt Janet runtime was compiled against a newer C library whose headers
   redirect strtol to __isoc23_strtol. Where the C library lacks that symbol this
   supplies it; the behaviour is strtol's for every input Janet passes. */
#include <stdlib.h>

long __isoc23_strtol(const char *nptr, char **endptr, int base);
long __isoc23_strtol(const char *nptr, char **endptr, int base) {
    return strtol(nptr, endptr, base);
}
