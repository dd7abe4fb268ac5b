// (to be written)
#include "main/startup.h"

int main() { return 0; }
