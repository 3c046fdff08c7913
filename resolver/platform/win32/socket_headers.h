// The socket address types (sockaddr, sockaddr_in, sockaddr_in6, socklen_t, inet_pton and
// inet_ntop) on Windows: Winsock 2, which also defines them.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
