// The handshake layer: checks the host's magic cookie, negotiates the
// protocol version, listens on a Unix socket (optionally with mutual TLS),
// writes the handshake line and serves gRPC until the host shuts us down.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "plugin/protocol_services.h"

namespace vbq::plugin {

struct HandshakeConfig {
  int core_version = 1;
  std::string cookie_key = "vantora_plugin_type";
  std::string cookie_value = "datasource";
};

struct GRPCSettings {
  int max_receive_msg_size = 0;  // 0 or less: 16 MiB
  int max_send_msg_size = 0;     // 0 or less: the gRPC default
};

// Splits the host's version list; invalid entries are written to out_invalid.
std::vector<int> ParseHostVersions(const std::string& env, std::vector<std::string>* invalid);
// The first of ours (ascending) that the host lists, else our highest.
int NegotiateVersion(std::vector<int> host, std::vector<int> ours);

// Parses the boolean spellings the host uses: 1 t T TRUE true True,
// 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// Serves the sets for host-protocol version 2. Returns when serving ends.
// Exits the process (status 1) for a wrong cookie or unusable pipes.
void ServeHandshake(const HandshakeConfig& config, std::vector<ServiceSet> sets, const GRPCSettings& options);

}  // namespace vbq::plugin
