#pragma once

#include <cstdint>
#include <memory>

#include "cbridge/bridge.h"

namespace desktop {

// The tunnel core as the commands reach it: the C interface's functions, plus where its local
// proxy listens and how its replies are released. Tests put their own functions in place to see
// what the commands pass and to give replies the real core never gives (null, not UTF-8).
struct CoreFunctions {
  void (*set_event_callback)(EventCallback) = &::SetEventCallback;
  void (*init)() = &::Init;
  void (*enable_rule)(void* text, int length) = &::EnableRule;
  void (*disable_rule)() = &::DisableRule;
  int (*start_tunnel)(char* servers, char* token) = &::StartTunnel;
  void (*stop_tunnel)() = &::StopTunnel;
  long long (*get_upload_speed)() = &::GetUploadSpeed;
  long long (*get_download_speed)() = &::GetDownloadSpeed;
  void (*set_units_event_callback)(EventCallback) = &::SetUnitsEventCallback;
  char* (*node_speed_test)(char* nodes_json) = &::NodeSpeedTest;
  char* (*net_reach_test)(char* nodes_json) = &::NetReachTest;
  // Where the local proxy listens (0: it could not be opened), and where it was asked to.
  std::uint16_t (*local_proxy_port)();
  std::uint16_t (*configured_local_proxy_port)();
  // Releases a reply of node_speed_test or net_reach_test (the C allocator's free).
  void (*release_reply)(void*);

  CoreFunctions();
};

// The functions in use; each command takes one snapshot and keeps it for its whole run.
std::shared_ptr<const CoreFunctions> Core();
// Puts `functions` in place for the commands that start afterwards; returns the previous ones.
CoreFunctions ReplaceCoreFunctions(CoreFunctions functions);

}  // namespace desktop
