// The gateway's writes to the browser socket: a piece of text or bytes goes
// out with one send (MSG_NOSIGNAL, so a browser that has gone away costs an
// error, not the process). The gateway never reads from or closes the socket.
#ifndef MURK_GATEWAY_SEND_H
#define MURK_GATEWAY_SEND_H

#include <cstddef>
#include <string_view>

// Writes all of bytes to socket, retrying only after an interrupted or short
// send. Returns the count written (bytes.size()), or -1 with errno set when the
// socket failed first; a failure after a partial write also gives -1.
long send_piece(int socket, std::string_view bytes);

#endif  // MURK_GATEWAY_SEND_H
