/* The tunnel core's C interface. Strings passed in are copied during the call; the strings an
 * EventCallback receives are valid only while it runs; the texts NodeSpeedTest and NetReachTest
 * return belong to the caller, who releases them with free(). */
#ifndef OSTRAND_TUNNEL_CORE_BRIDGE_H_
#define OSTRAND_TUNNEL_CORE_BRIDGE_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EventCallback)(char* event_type, char* data);

void SetEventCallback(EventCallback callback);
void Init(void);
void EnableRule(void* rule_text, int length);
void DisableRule(void);
int StartTunnel(char* servers, char* token);
void StopTunnel(void);
long long GetUploadSpeed(void);
long long GetDownloadSpeed(void);
void SetUnitsEventCallback(EventCallback callback);
char* NodeSpeedTest(char* nodes_json);
char* NetReachTest(char* nodes_json);

/* The C side's callback slots. */
void set_event_callback(EventCallback callback);
void set_units_event_callback(EventCallback callback);
void trigger_event_callback(char* event_type, char* data);
void trigger_units_event_callback(char* event_type, char* data);

#ifdef __cplusplus
}
#endif

#endif /* OSTRAND_TUNNEL_CORE_BRIDGE_H_ */
