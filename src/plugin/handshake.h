// The handshake layer: checks the host's magic cookie, negotiates the
// protocol version, listens on a Unix socket (optionally with mutual TLS),
// writes the handshake line and serves gRPC until the host shuts us down.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "plugin/protocol_services.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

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

// The server options every listener gets: message size limits and the
// metrics interceptor (fault recovery sits in the adapters).
void ApplyDefaultServerOptions(grpc::ServerBuilder& builder, const GRPCSettings& options);

// Splits the host's version list; invalid entries are written to out_invalid.
std::vector<int> ParseHostVersions(const std::string& env, std::vector<std::string>* invalid);
// The first of ours (ascending) that the host lists, else our highest.
int NegotiateVersion(std::vector<int> host, std::vector<int> ours);

// A start that ends the process: the reason is already on the standard
// error, so the caller only exits with status (0 for the information flags).
class ExitStatus final : public ErrorNode {
 public:
  // before_serving: the start was refused before serving was set up (wrong
  // cookie, pipes, certificate), so serving never "exits" either.
  ExitStatus(int status, std::string message, bool before_serving = false)
      : status_(status), message_(std::move(message)), before_serving_(before_serving) {}
  std::string_view message() const override { return message_; }
  int status() const { return status_; }
  bool before_serving() const { return before_serving_; }

 private:
  int status_;
  std::string message_;
  bool before_serving_;
};

// Serves the sets for host-protocol version 2 until the host shuts us down.
// A start that fails (wrong cookie, socket, group, certificate, pipes) is
// reported on the standard error and returned as an ExitStatus.
Error ServeHandshake(const HandshakeConfig& config, std::vector<ServiceSet> sets, const GRPCSettings& options);

}  // namespace vbq::plugin
