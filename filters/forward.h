// The forward file's lookup: which gateway entry reaches a request's server.
#ifndef MURK_FILTERS_FORWARD_H
#define MURK_FILTERS_FORWARD_H

struct connection_state;
struct gateway_entry;
struct parsed_request;

// The gateway of the rule deciding for the request, or the "direct" row.
// Never null.
const gateway_entry* find_forward_gateway(const parsed_request* request,
                                          connection_state* csp);

#endif  // MURK_FILTERS_FORWARD_H
