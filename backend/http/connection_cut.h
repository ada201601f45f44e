// Ending a connection with an answer, without reading the rest of the request.
#pragma once

#include <httplib.h>

namespace qnl::backend {

// Sends `res` (status, its headers plus `extra_headers`, body) on the socket that carries `req`
// and shuts the socket for writing, so the client has the whole answer and the end of the
// stream at once; then drops what the client still sends for at most a second (32 MiB), so
// that closing does not reset the connection under a client that writes its body first. The
// library's own attempt to answer then fails and it closes the connection without reading the body
// it was told not to take. False when the socket was not found (the library then answers as usual).
bool answer_and_end_connection(const httplib::Request& req, const httplib::Response& res,
                               const httplib::Headers& extra_headers);
// The same on a socket already known.
bool answer_and_end_connection(int fd, const httplib::Request& req, const httplib::Response& res,
                               const httplib::Headers& extra_headers);

// The address ("127.0.0.1", "::1") and port of a socket's peer (`peer`) or its own end; false
// for other families or a closed socket.
bool socket_endpoint(int fd, bool peer, std::string& host, int& port);

}  // namespace qnl::backend
