// Resolution of the "host:port" texts of federated supernodes.
#pragma once

#include "qev/wire_types.h"

// Results of supernode2sock.
constexpr int RESOLVE_OK = 0;
constexpr int RESOLVE_NOT_IPV4 = -1;
constexpr int RESOLVE_FAILED = -2;
constexpr int RESOLVE_NO_PORT = -3;
constexpr int RESOLVE_NO_HOST = -4;

// Longest "host:port" text that is looked at; longer texts are cut.
constexpr int SUPERNODE_TEXT_MAX = 47;

// Resolves "host:port" (IPv4 only) into sock: family 2 and the address on
// success. sock's family is 255 on any failure; its port is set whenever a
// port part was found. transport and the other address bytes stay as they
// were. Returns one of the RESOLVE_ codes.
int supernode2sock(wire_sock& sock, const char* text);
