#include <stdatomic.h>
#include <stddef.h>

#include "cbridge/bridge.h"

/* Written by the registration calls while core threads read them: atomic, so a reader sees
 * either the old or the new pointer. */
static _Atomic(EventCallback) eventCb = NULL;
static _Atomic(EventCallback) units_global_cb = NULL;

void set_event_callback(EventCallback callback) { atomic_store(&eventCb, callback); }

void set_units_event_callback(EventCallback callback) { atomic_store(&units_global_cb, callback); }

void trigger_event_callback(char* event_type, char* data) {
  EventCallback cb = atomic_load(&eventCb);
  if (cb != NULL) cb(event_type, data);
}

void trigger_units_event_callback(char* event_type, char* data) {
  EventCallback cb = atomic_load(&units_global_cb);
  if (cb != NULL) cb(event_type, data);
}
