// Events for management subscribers about changes to the supernode's state.
#pragma once

// Tells the subscribers of topic (or of the catch-all topic) about record.
void post_management_event(int topic, int data, const void* record);
