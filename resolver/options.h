// tolvane-resolver's command line.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <optional>

#include "address/address_policy.h"
#include "extract/extractor.h"
#include "http/server.h"
#include "redis/redis_address.h"
#include "service/resolve_service.h"

namespace tolvane::resolver {

/// The exit codes, as --help and docs/resolver.md give them.
enum ExitCode : int {
  kExitStopped = 0,       ///< stopped by a signal or idle; --help, --version
  kExitFailed = 1,        ///< failed while running (the parse workers could not start)
  kExitUsage = 2,         ///< a wrong command line or settings file
  kExitCannotListen = 3,  ///< cannot listen on the address
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8720;
  /// What pages, frames, renders and answers may reach (--allow-private, --treat-as-public).
  AddressPolicySettings addresses;
  ServiceOptions service;
  ServerOptions server;
  WorkerOptions parse;
  /// The Redis the instances behind one load balancer share; nothing: this instance alone.
  std::optional<RedisAddress> redis;
  std::size_t rateLimit = 60;  ///< uncached resolutions a client may ask for a minute; 0: any
  /// The browser's settings; it obeys the same AddressPolicy as the fetch.
  RenderOptions render;
  /// Exit once no request has arrived nor been in work for this long; 0: never.
  std::chrono::seconds exitAfterIdle{0};
  /// The `instance` label of every /metrics series; empty: the address listened on.
  std::string instance;
  /// `tolvane-resolver resolve PAGE...`: the pages to resolve on the command line, no server.
  bool resolveCommand = false;
  std::vector<std::string> pages;
  /// `resolve --json`: each page's answer as /api/resolve gives it, one line per page.
  bool json = false;
};

struct ShowHelp {
  bool resolve = false;  ///< `tolvane-resolver resolve --help`: that form's own text
};
struct ShowVersion {};
struct UsageError {
  std::string message;  ///< one line, without the program's name
  bool inFile = false;  ///< about the settings file: it names the file and the line
};

using ParsedArguments = std::variant<Options, ShowHelp, ShowVersion, UsageError>;

/// Reads `arguments` (without the program name); a first argument "resolve" makes the other
/// arguments that are no flags the pages to resolve. Flags take their value as the next argument
/// or after "="; a single-valued option given twice takes the last. --config FILE reads the
/// settings file first: NAME = VALUE lines, NAME a long option without "--"; an option on the
/// command line replaces the file's lines of it. An option that only makes sense on the command
/// line (help, version, config, resolve) is refused in the file. The hidden --resolve-host
/// HOST:PORT:ADDRESS (repeatable) pins a name to an address for tests, and the hidden
/// --treat-as-public ADDRESS (repeatable) lets the guard pass one numeric address as if it were
/// public, so that tests on loopback can have an allowed page whose redirects meet the guard.
ParsedArguments ParseArguments(const std::vector<std::string>& arguments);

/// One declared option, as the settings file and --help see it.
struct OptionInfo {
  std::string name;       ///< the long name without "--"
  std::string valueName;  ///< "S", "N", ...; empty for a switch
  /// The default as a setting's value; empty when there is none or --help words it (the
  /// cores, the address listened on).
  std::string defaultValue;
  bool setting = true;      ///< may stand in the settings file
  bool repeatable = false;  ///< each occurrence adds one
  bool hidden = false;      ///< for tests only: not in --help
};

/// Every option, in the order --help gives them (the hidden ones after).
std::vector<OptionInfo> DescribeOptions();

/// The --help text, ending in a newline: a NAME line, the usage, every option with its
/// meaning and default, the exit status (a manual page is made from it).
std::string UsageText();

/// The text of `tolvane-resolver resolve --help`.
std::string ResolveUsageText();

}  // namespace tolvane::resolver
