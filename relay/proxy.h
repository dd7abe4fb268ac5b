// The proxy server: reads the configuration, binds the browser port and runs
// the accept loop on the calling thread for the rest of the process's life.
#ifndef MURK_RELAY_PROXY_H
#define MURK_RELAY_PROXY_H

// browse_port > 0 replaces the configured port. Never returns; start-up
// failures end the process with exit status 1.
[[noreturn]] void proxy_server_main(int browse_port);

#endif  // MURK_RELAY_PROXY_H
