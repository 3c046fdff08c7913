// The socket address types (sockaddr, sockaddr_in, sockaddr_in6, socklen_t, inet_pton and
// inet_ntop) on POSIX systems.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
