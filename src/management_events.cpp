// Management events. Nobody can subscribe yet, so an event is only logged.
#include "qev/management_events.h"

#include "qev/log.h"

void post_management_event(int topic, int data, const void* record) {
    (void)record;
    qlog(LOG_DEBUG, "post topic=%i data0=%i", topic, data);
}
