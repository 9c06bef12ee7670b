/* A host written in C: loads the shared library, finds exactly the exported functions, and
 * calls each of them. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cbridge/bridge.h"

static int failures = 0;
#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                               \
    }                                                           \
  } while (0)

static int events = 0;
static int saw_init_api = 0;
static int saw_null = 0;

static void on_event(char* type, char* data) {
  events++;
  if (type == NULL || data == NULL) saw_null = 1;
  if (type != NULL && data != NULL && strcmp(type, "debug") == 0 && strcmp(data, "Init Api") == 0) {
    saw_init_api = 1;
  }
}

static void on_units_event(char* type, char* data) { (void)type; (void)data; }

/* A host that ends the calling thread from inside the callback, as a runtime shutting down does
 * to a foreign thread: the thread ends, the process does not abort. */
static int (*start_fn)(char*, char*) = NULL;
static int returned_after_exit = 0;

static void on_event_ending_thread(char* type, char* data) {
  (void)data;
  if (type != NULL && strcmp(type, "debug") == 0) pthread_exit((void*)"ended");
}

static void* start_and_end_inside_callback(void* arg) {
  (void)arg;
  start_fn(NULL, NULL);
  returned_after_exit = 1;
  return NULL;
}

int main(void) {
  void* lib = dlopen(TUNNELCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  const char* exported[] = {"SetEventCallback", "Init", "EnableRule", "DisableRule",
                            "StartTunnel", "StopTunnel", "GetUploadSpeed", "GetDownloadSpeed",
                            "SetUnitsEventCallback", "NodeSpeedTest", "NetReachTest"};
  for (size_t i = 0; i < sizeof exported / sizeof exported[0]; i++) {
    CHECK(dlsym(lib, exported[i]) != NULL);
  }
  CHECK(dlsym(lib, "trigger_event_callback") == NULL);
  CHECK(dlsym(lib, "set_event_callback") == NULL);

  void (*set_cb)(EventCallback) = (void (*)(EventCallback))dlsym(lib, "SetEventCallback");
  void (*set_units_cb)(EventCallback) = (void (*)(EventCallback))dlsym(lib, "SetUnitsEventCallback");
  int (*start)(char*, char*) = (int (*)(char*, char*))dlsym(lib, "StartTunnel");
  void (*stop)(void) = (void (*)(void))dlsym(lib, "StopTunnel");
  void (*enable)(void*, int) = (void (*)(void*, int))dlsym(lib, "EnableRule");
  void (*disable)(void) = (void (*)(void))dlsym(lib, "DisableRule");
  long long (*up)(void) = (long long (*)(void))dlsym(lib, "GetUploadSpeed");
  long long (*down)(void) = (long long (*)(void))dlsym(lib, "GetDownloadSpeed");
  char* (*speed_test)(char*) = (char* (*)(char*))dlsym(lib, "NodeSpeedTest");
  char* (*reach_test)(char*) = (char* (*)(char*))dlsym(lib, "NetReachTest");

  start_fn = start;
  set_cb(on_event_ending_thread);
  pthread_t ending;
  void* ended_with = NULL;
  CHECK(pthread_create(&ending, NULL, start_and_end_inside_callback, NULL) == 0);
  CHECK(pthread_join(ending, &ended_with) == 0);
  CHECK(ended_with != NULL && strcmp((const char*)ended_with, "ended") == 0);
  CHECK(returned_after_exit == 0);

  set_cb(on_event);
  set_units_cb(on_units_event);

  /* Null texts are empty texts: one entry without a host. */
  CHECK(start(NULL, NULL) == 1);
  CHECK(saw_init_api == 1);
  char servers[] = "ftp://x";
  char token[] = "t";
  CHECK(start(servers, token) == 1);
  stop();

  enable("", 0);
  char rules[] = "MATCH,DIRECT";
  enable(rules, (int)strlen(rules));
  enable(rules, -1);
  disable();
  CHECK(up() == 0);
  CHECK(down() == 0);

  char empty[] = "[]";
  char* result = speed_test(empty);
  CHECK(result != NULL && strcmp(result, "[]") == 0);
  free(result);
  char null_list[] = "null";
  result = speed_test(null_list);
  CHECK(result != NULL && strcmp(result, "[]") == 0);
  free(result);
  char bad[] = "not json";
  result = speed_test(bad);
  CHECK(result != NULL && result[0] != '\0' && result[0] != '[');
  free(result);
  /* With a list the reachability test starts with the public network check, which a test must
   * not reach; the C++ tests cover it against loopback. A text that is not JSON stops before. */
  result = reach_test(bad);
  CHECK(result != NULL && result[0] != '\0' && result[0] != '{');
  free(result);
  result = reach_test(NULL);
  CHECK(result != NULL && result[0] != '\0' && result[0] != '{');
  free(result);

  CHECK(events > 0);
  CHECK(saw_null == 0);
  if (failures == 0) printf("bridge C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
