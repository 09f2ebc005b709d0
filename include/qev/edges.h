// Edge records and their authentication.
#pragma once

#include <cstdint>

#include "qev/sn_context.h"
#include "qev/wire.h"

// What a registration did to the community's record of the edge.
enum edge_update : int { EDGE_REJECTED = -1, EDGE_SAME_SOCKET = 0, EDGE_MOVED = 1, EDGE_NEW = 2 };

edge_update update_edge(sn_context& ctx, const common_header& cmn, const msg_register_super& reg,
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

