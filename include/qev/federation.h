// The federation: the community of federated supernodes.
#pragma once

#include "qev/sn_context.h"

// Enters the federation's record into the table of communities (start-up).
void add_federation_to_communities(sn_context& ctx);
