// Edge records and their authentication.
#pragma once

#include <cstdint>

#include "qev/sn_context.h"
#include "qev/wire.h"

constexpr int EDGE_REJECTED = -1;
constexpr int EDGE_SAME_SOCKET = 0;
constexpr int EDGE_MOVED = 1;
constexpr int EDGE_NEW = 2;

int update_edge(sn_context& ctx, const common_header& cmn, const msg_register_super& reg,
                community_entry& comm, const wire_sock& sender, int sock, auth_token& answer,
                bool no_create, int64_t now);
// 0 accepted, -1 rejected.
int authenticate_new_edge(const auth_token& presented, auth_token& answer,
                          const community_entry& comm);
// 0 accepted, nonzero rejected; answer may be nullptr.
int authenticate_known_edge(const auth_token& stored, const auth_token& presented,
                            auth_token* answer, const community_entry& comm);
// The answer token of an accepted AUTH_USER_PASSWORD registration.
void compute_user_answer(const auth_token& presented, const user_entry& user,
                         const community_entry& comm, auth_token& answer);

// Whether two addresses are the same endpoint: family, port and address
// (4 bytes for IPv4, 16 otherwise); transport is not compared.
bool same_endpoint(const wire_sock& a, const wire_sock& b);
