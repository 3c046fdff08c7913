// tolvane-resolver's command line.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "address/address_policy.h"
#include "extract/extractor.h"
#include "http/server.h"
#include "service/resolve_service.h"

namespace tolvane::resolver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8720;
  /// What pages, frames, renders and answers may reach (--allow-private, --treat-as-public).
  AddressPolicySettings addresses;
  ServiceOptions service;
  ServerOptions server;
  WorkerOptions parse;
  /// The Redis the instances behind one load balancer share (redis://HOST:PORT/DB or a Unix
  /// socket path); empty: this instance alone.
  std::string redis;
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
/// or after "="; the hidden --resolve-host HOST:PORT:ADDRESS (repeatable) pins a name to an
/// address for tests, and the hidden --treat-as-public ADDRESS (repeatable) lets the guard pass
/// one numeric address as if it were public, so that tests on loopback can have an allowed page
/// whose redirects meet the guard.
ParsedArguments ParseArguments(const std::vector<std::string>& arguments);

/// The --help text, ending in a newline: a NAME line, the usage, every option with its
/// meaning and default, the exit status (a manual page is made from it).
std::string UsageText();

/// The text of `tolvane-resolver resolve --help`.
std::string ResolveUsageText();

}  // namespace tolvane::resolver
