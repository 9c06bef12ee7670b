/*
 * Holds the fixed table of the commands the page may call, each with its name, the place it runs,
 * and a function that decodes its arguments and calls the matching body from CommandBodies. Call
 * is the shared engine. It refuses an empty body, runs the argument readers in order, skips the
 * remaining readers after the first failure, and passes the decoded values to the body.
 * FindCommand looks commands up by exact name.
 */
#include "command_table.h"

#include <fmt/format.h>

namespace desktop {
namespace {

std::unexpected<std::string> NoBody(std::string_view name) {
  return std::unexpected(fmt::format("Command {} is not available in this build", name));
}

// Commands that use the proxy state need it registered; without it they fail with this text
// instead of dereferencing an empty optional.
std::expected<const ProxyState*, std::string> State(std::string_view name,
                                                    const CommandContext& context) {
  if (!context.state) {
    return std::unexpected(fmt::format("state ProxyState is not registered for command {}", name));
  }
  return &*context.state;
}

// Checks the slot, decodes each argument in order, and calls the body with the decoded values.
// Arguments are lambdas returning std::expected<T, std::string>.
template <class F>
bool Missing(const std::function<F>& body) {
  // Only a std::function slot can be empty; any other callable, such as the wrapper lambdas built
  // in the table, counts as present through the overload below.
  return !body;
}
template <class Body>
bool Missing(const Body&) {
  return false;
}

// Readers are zero-argument callables returning std::expected; their value types, in order, must
// match the body's parameters.
template <class Body, class... Readers>
OrderedResult Call(std::string_view name, const Body& body, Readers&&... readers) {
  if (Missing(body)) return NoBody(name);
  std::optional<std::string> failure;
  auto read = [&failure](auto&& reader) {
    using Value = typename std::remove_cvref_t<decltype(reader())>::value_type;
    // After a failure, later readers are not run; a default-constructed value fills their place
    // and is never passed on.
    if (failure) return Value{};
    auto got = reader();
    if (!got) {
      failure = std::move(got.error());
      return Value{};
    }
    return std::move(*got);
  };
  // Braced initialisation evaluates the readers left to right, so the first failing argument in
  // table order is the one reported.
  (void)read;  // commands without arguments
  auto values = std::tuple{read(readers)...};
  // The first failure's text is returned, and the body never runs.
  if (failure) return std::unexpected(std::move(*failure));
  // std::apply spreads the decoded tuple into the body's parameters, and its result becomes an
  // OrderedResult.
  return std::apply([&](auto&... v) { return OrderedResult(body(v...)); }, values);
}

template <class T>
auto Value(T value) {
  return [value] { return std::expected<T, std::string>(value); };
}

// ARG and STATE build readers that capture args and context by reference; they are used only
// inside the table's run functions and undefined after it.
#define ARG(method, ...) [&] { return args.method(__VA_ARGS__); }
#define STATE(name) [&] { return State(name, context); }

// Each entry's Runs value chooses the thread the dispatcher uses; the array size must cover the
// entries, which number 22.
const std::array<CommandSpec, 22> kTable{{
    {"start_proxy", Runs::Blocking,
     [](const CommandArgs& args, const CommandContext& context) -> OrderedResult {
       // The body is checked here because the wrapper lambda built below always looks present to
       // Call.
       const auto& body = context.bodies.start_proxy;
       if (!body) return NoBody("start_proxy");
       return Call(
           "start_proxy",
           [&body](const ProxyConfig& config, const ProxyState* state) {
             return body(config, *state);
           },
           ARG(RequiredProxyConfig, "config"), STATE("start_proxy"));
     }},
    {"stop_proxy", Runs::Blocking,
     [](const CommandArgs&, const CommandContext& context) -> OrderedResult {
       const auto& body = context.bodies.stop_proxy;
       if (!body) return NoBody("stop_proxy");
       // The state reader yields a pointer, which the wrapper dereferences for a body that takes
       // the state by reference.
       return Call(
           "stop_proxy", [&body](const ProxyState* state) { return body(*state); },
           STATE("stop_proxy"));
     }},
    {"check_proxy_status", Runs::Quick,
     [](const CommandArgs&, const CommandContext& context) -> OrderedResult {
       const auto& body = context.bodies.check_proxy_status;
       if (!body) return NoBody("check_proxy_status");
       return Call(
           "check_proxy_status", [&body](const ProxyState* state) { return body(*state); },
           STATE("check_proxy_status"));
     }},
    {"get_connect_status", Runs::Quick,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("get_connect_status", context.bodies.get_connect_status);
     }},
    {"get_proxy_status_info", Runs::Quick,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("get_proxy_status_info", context.bodies.get_proxy_status_info);
     }},
    {"get_upload_speed", Runs::Quick,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("get_upload_speed", context.bodies.get_upload_speed);
     }},
    {"get_download_speed", Runs::Quick,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("get_download_speed", context.bodies.get_download_speed);
     }},
    {"node_speed_test", Runs::Blocking,
     [](const CommandArgs& args, const CommandContext& context) {
       // A missing or non-text jsonStr rejects the call before the body runs.
       return Call("node_speed_test", context.bodies.node_speed_test, ARG(RequiredText, "jsonStr"));
     }},
    {"net_reach_test", Runs::Blocking,
     [](const CommandArgs& args, const CommandContext& context) {
       return Call("net_reach_test", context.bodies.net_reach_test, ARG(RequiredText, "jsonStr"));
     }},
    {"enable_route_rule", Runs::Blocking,
     [](const CommandArgs& args, const CommandContext& context) {
       return Call("enable_route_rule", context.bodies.enable_route_rule,
                   ARG(RequiredText, "rulePath"));
     }},
    {"disable_route_rule", Runs::Blocking,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("disable_route_rule", context.bodies.disable_route_rule);
     }},
    {"optimize_cloudflare_ip", Runs::Blocking,
     [](const CommandArgs& args, const CommandContext& context) {
       // Defaults when absent: port 443, testTimeout 3000, maxIps 50, testCount 3, cacheTtl 86400,
       // disableCache false; the app handle goes last and may be null.
       return Call("optimize_cloudflare_ip", context.bodies.optimize_cloudflare_ip,
                   ARG(RequiredText, "domain"), ARG(OptionalU16, "port", 443),
                   ARG(OptionalU64, "testTimeout", 3000), ARG(OptionalUsize, "maxIps", 50),
                   ARG(OptionalUsize, "testCount", 3), ARG(OptionalU64, "cacheTtl", 86400),
                   ARG(OptionalBool, "disableCache", false), Value(context.app));
     }},
    {"get_optimized_ip", Runs::Inline,
     [](const CommandArgs& args, const CommandContext& context) {
       // Marked Inline, so the answer exists before Dispatch returns.
       return Call("get_optimized_ip", context.bodies.get_optimized_ip,
                   ARG(RequiredText, "domain"));
     }},
    {"get_all_optimized_ips", Runs::Inline,
     [](const CommandArgs& args, const CommandContext& context) {
       return Call("get_all_optimized_ips", context.bodies.get_all_optimized_ips,
                   ARG(RequiredText, "domain"));
     }},
    {"clear_ip_cache", Runs::Inline,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("clear_ip_cache", context.bodies.clear_ip_cache, Value(context.app));
     }},
    {"cf_proxy_request", Runs::Blocking,
     [](const CommandArgs& args, const CommandContext& context) {
       // The readers run in this order, so when both url and cfIp are bad, the url error is the
       // one returned.
       return Call("cf_proxy_request", context.bodies.cf_proxy_request, ARG(RequiredText, "url"),
                   ARG(RequiredIp, "cfIp"), ARG(RequiredText, "method"), ARG(OptionalText, "body"),
                   ARG(OptionalTextMap, "headers"));
     }},
    {"decrypt_response", Runs::Inline,
     [](const CommandArgs& args, const CommandContext& context) {
       return Call("decrypt_response", context.bodies.decrypt_response,
                   ARG(RequiredText, "encryptedData"));
     }},
    {"encrypt_data", Runs::Inline,
     [](const CommandArgs& args, const CommandContext& context) {
       return Call("encrypt_data", context.bodies.encrypt_data, ARG(RequiredText, "data"));
     }},
    {"set_system_proxy", Runs::Blocking,
     [](const CommandArgs& args, const CommandContext& context) {
       // port must fit in 16 bits and has no default.
       return Call("set_system_proxy", context.bodies.set_system_proxy, ARG(RequiredText, "host"),
                   ARG(RequiredU16, "port"));
     }},
    {"unset_system_proxy", Runs::Blocking,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("unset_system_proxy", context.bodies.unset_system_proxy);
     }},
    {"get_system_proxy_status", Runs::Quick,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("get_system_proxy_status", context.bodies.get_system_proxy_status);
     }},
    {"get_system_proxy_config", Runs::Blocking,
     [](const CommandArgs&, const CommandContext& context) {
       return Call("get_system_proxy_config", context.bodies.get_system_proxy_config);
     }},
}};

#undef ARG
#undef STATE

}  // namespace

const std::array<CommandSpec, 22>& CommandTable() { return kTable; }

// Linear scan of the table; the first entry with an equal name wins.
const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& spec : kTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace desktop
