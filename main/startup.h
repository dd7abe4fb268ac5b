// Start-up: the command-line settings, their parser and the usage text.
#ifndef MURK_MAIN_STARTUP_H
#define MURK_MAIN_STARTUP_H

#endif  // MURK_MAIN_STARTUP_H
