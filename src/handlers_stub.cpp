// Temporary weak definitions until the handlers land.
#include "qev/handlers.h"
#define WEAK __attribute__((weak))
WEAK int handle_register_super(sn_context&, intake&) { return 0; }
WEAK int handle_packet(sn_context&, intake&) { return 0; }
WEAK int handle_register(sn_context&, intake&) { return 0; }
WEAK int handle_register_ack(sn_context&, intake&) { return 0; }
