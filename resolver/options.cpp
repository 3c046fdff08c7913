#include "options.h"

#include "redis/redis_address.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace tolvane::resolver {
namespace {

std::optional<unsigned long long> Number(std::string_view text, unsigned long long max) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > max) {
    return std::nullopt;
  }
  return value;
}

// "HOST:PORT", "[V6]:PORT".
bool IsNumericAddress(const std::string& text) {
  in6_addr scratch{};
  return inet_pton(AF_INET, text.c_str(), &scratch) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

bool ParseListen(const std::string& text, Options& options) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) {
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  const auto port = Number(std::string_view(text).substr(colon + 1), 65535);
  if (!port) {
    return false;
  }
  // A numeric address: the server binds exactly one, and a name could stand for several.
  in6_addr scratch{};
  if (inet_pton(AF_INET, host.c_str(), &scratch) != 1 &&
      inet_pton(AF_INET6, host.c_str(), &scratch) != 1) {
    return false;
  }
  options.host = host;
  options.port = static_cast<int>(*port);
  return true;
}

}  // namespace

std::string UsageText() {
  return "tolvane-resolver - the resolver web service of Tolvane: the media address of a "
         "video page\n"
         "\n"
         "Usage: tolvane-resolver [OPTION]...\n"
         "  or:  tolvane-resolver resolve [OPTION]... PAGE...\n"
         "\n"
         "Answers GET /resolve?url=ADDRESS with a page that holds the direct media address of\n"
         "the video page at ADDRESS, GET /api/resolve?url=ADDRESS with JSON, GET /healthz and\n"
         "GET /metrics. `tolvane-resolver resolve PAGE...` prints the pages' media addresses\n"
         "without a server (see tolvane-resolver resolve --help).\n"
         "\n"
         "Options:\n"
         "  --listen ADDR:PORT    numeric address to listen on (default 127.0.0.1:8720,\n"
         "                        [::1]:8720 for IPv6; port 0: any free port); a socket\n"
         "                        handed over by systemd (LISTEN_FDS) is served instead\n"
         "  --allow-private       also fetch pages on loopback, private and reserved addresses\n"
         "  --cache-ttl S         seconds an answer is kept (default 300; 0: no cache)\n"
         "  --cache-entries N     answers kept at most (default 1024)\n"
         "  --max-page-bytes N    largest page fetched, after decoding (default 8388608)\n"
         "  --timeout S           seconds for the whole fetch of one page (default 30)\n"
         "  --max-fetches N       pages fetched upstream at once (default 32)\n"
         "  --max-queue N         requests waiting for a fetch at most; more are answered 503\n"
         "                        with Retry-After (default 256)\n"
         "  --memory-budget N     bytes the pages in work may hold; each fetch reserves three\n"
         "                        times --max-page-bytes (default 536870912)\n"
         "  --cache-bytes N       bytes of answers kept at most (default 67108864)\n"
         "  --max-connections N   connections open at once (default 1024)\n"
         "  --max-connections-per-address N\n"
         "                        connections open at once from one address (default 256)\n"
         "  --head-timeout S      seconds for a request head to arrive (default 10)\n"
         "  --idle-timeout S      seconds a kept-alive connection may wait (default 30)\n"
         "  --server-name NAME    a host name (NAME or NAME:PORT) the service is reached by,\n"
         "                        besides the listen address, localhost, 127.0.0.1 and [::1]\n"
         "                        with its port; repeatable. Other Host names get 421\n"
         "  --exit-after-idle S   exit (code 0) once no request has arrived or been in work\n"
         "                        for S seconds (default 0: never)\n"
         "  --instance NAME       the instance label of every /metrics series (default the\n"
         "                        address listened on, HOST:PORT)\n"
         "  --parse-workers N     pages parsed at once, each in a worker process of its own\n"
         "                        (default: the cores, at most 4)\n"
         "  --parse-memory N      bytes one parse may take; a page that needs more is\n"
         "                        answered 502 (default 805306368)\n"
         "  --redis URL           share answers, work and rate limits with the other instances\n"
         "                        through this Redis: redis://HOST:PORT/DB or a socket path\n"
         "                        (default none: this instance alone)\n"
         "  --rate-limit N        uncached pages one client may ask for a minute; more get\n"
         "                        429 with Retry-After (default 60; 0: no limit)\n"
         "  --trusted-proxy ADDRESS\n"
         "                        a proxy (ADDRESS or ADDRESS/PREFIX) whose X-Forwarded-For\n"
         "                        names the client; repeatable (default none)\n"
         "  --render MODE         render pages in headless Chromium: auto (when the page's\n"
         "                        markup names no media; default), never, always\n"
         "  --max-renders N       pages rendered at once (default half the cores, at least 1)\n"
         "  --render-timeout S    seconds one render may take (default 8)\n"
         "  --config FILE         read these settings from FILE: NAME = VALUE lines with the\n"
         "                        names above without --, \"#\" comments; the command line\n"
         "                        wins over it (default none: no file is read)\n"
         "  --help                print this text and exit\n"
         "  --version             print the version and exit\n"
         "\n"
         "Flags take their value as the next argument or after \"=\" (--timeout=10).\n"
         "SIGTERM or SIGINT stop the service: the requests in work get their answers first.\n"
         "Each request gives one line on stderr; the page address never appears in it.\n"
         "\n"
         "Exit status:\n"
         "  0   stopped: by SIGTERM or SIGINT, or idle for --exit-after-idle\n"
         "  1   failed while running (the parse workers could not be started)\n"
         "  2   a wrong command line or settings file\n"
         "  3   cannot listen on the address\n";
}

std::string ResolveUsageText() {
  return "tolvane-resolver resolve - print the media address of video pages, without a "
         "server\n"
         "\n"
         "Usage: tolvane-resolver resolve [OPTION]... PAGE...\n"
         "\n"
         "Resolves each PAGE (an http or https address) one after the other with the\n"
         "service's own rules and limits. One page: its media address alone on stdout.\n"
         "Several: one line per page on stdout, PAGE, a tab, then its media address, or\n"
         "nothing after the tab when it has none; why stands on stderr.\n"
         "\n"
         "Options: those of tolvane-resolver that bear on a page (--allow-private,\n"
         "--timeout, --max-page-bytes, --parse-memory, --render, --render-timeout,\n"
         "--config ...; see tolvane-resolver --help).\n"
         "  --help                print this text and exit\n"
         "\n"
         "Exit status:\n"
         "  0   every page was answered with a media address\n"
         "  1   some page was not (not an http or https address, no media, a failure)\n"
         "  2   a wrong command line or settings file\n";
}

namespace {

// Every option that takes a value, as CLI11 collects it (each occurrence one text); the texts
// are read by the rules below. A single-valued option given more than once takes the last.
constexpr const char* kValued[] = {
    "listen",
    "cache-ttl",
    "cache-entries",
    "max-page-bytes",
    "timeout",
    "max-fetches",
    "max-queue",
    "memory-budget",
    "cache-bytes",
    "max-connections",
    "max-connections-per-address",
    "head-timeout",
    "idle-timeout",
    "server-name",
    "redis",
    "rate-limit",
    "trusted-proxy",
    "resolve-host",
    "treat-as-public",
    "parse-workers",
    "parse-memory",
    "render",
    "max-renders",
    "render-timeout",
    "exit-after-idle",
    "instance",
};

std::optional<std::string> Apply(const std::string& flag, const std::string& text,
                                 Options& options) {
  if (flag == "--listen") {
    if (!ParseListen(text, options)) {
      return "expected ADDRESS:PORT with a numeric address (127.0.0.1:8720, [::1]:8720)";
    }
  } else if (flag == "--resolve-host") {
    // HOST:PORT:ADDRESS, as curl takes it.
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (first == 0 || second == std::string::npos || second + 1 >= text.size() ||
        !Number(std::string_view(text).substr(first + 1, second - first - 1), 65535)) {
      return "expected HOST:PORT:ADDRESS";
    }
    options.service.fetch.resolveEntries.push_back(text);
  } else if (flag == "--treat-as-public") {
    if (!IsNumericAddress(text)) {
      return "expected a numeric address";
    }
    options.addresses.publicForTests.push_back(text);
  } else if (flag == "--cache-ttl") {
    const auto seconds = Number(text, 86400ULL * 365);
    if (!seconds) {
      return "expected a number of seconds";
    }
    options.service.cacheTtl = std::chrono::seconds(*seconds);
  } else if (flag == "--cache-entries") {
    const auto count = Number(text, 1ULL << 32);
    if (!count) {
      return "expected a number";
    }
    options.service.cacheEntries = static_cast<std::size_t>(*count);
  } else if (flag == "--max-page-bytes") {
    const auto bytes = Number(text, 1ULL << 34);
    if (!bytes || *bytes == 0) {
      return "expected a positive number of bytes";
    }
    options.service.fetch.maxBytes = static_cast<std::size_t>(*bytes);
  } else if (flag == "--timeout") {
    const auto seconds = Number(text, 3600);
    if (!seconds || *seconds == 0) {
      return "expected a positive number of seconds (at most 3600)";
    }
    options.service.timeout = std::chrono::seconds(*seconds);
    options.service.fetch.connectTimeout =
        std::min(options.service.fetch.connectTimeout,
                 std::chrono::milliseconds(std::chrono::seconds(*seconds)));
  } else if (flag == "--max-fetches") {
    const auto count = Number(text, 4096);
    if (!count || *count == 0) {
      return "expected a positive number (at most 4096)";
    }
    options.service.maxFetches = static_cast<std::size_t>(*count);
  } else if (flag == "--max-queue") {
    const auto count = Number(text, 1ULL << 20);
    if (!count) {
      return "expected a number (at most 1048576)";
    }
    options.service.maxQueue = static_cast<std::size_t>(*count);
  } else if (flag == "--memory-budget" || flag == "--cache-bytes") {
    const auto bytes = Number(text, 1ULL << 40);
    if (!bytes) {
      return "expected a number of bytes";
    }
    (flag == "--memory-budget" ? options.service.memoryBudget : options.service.cacheBytes) =
        static_cast<std::size_t>(*bytes);
  } else if (flag == "--max-connections" || flag == "--max-connections-per-address") {
    const auto count = Number(text, 1ULL << 20);
    if (!count || *count == 0) {
      return "expected a positive number (at most 1048576)";
    }
    (flag == "--max-connections" ? options.server.connections
                                 : options.server.connectionsPerAddress) =
        static_cast<std::size_t>(*count);
  } else if (flag == "--head-timeout" || flag == "--idle-timeout") {
    const auto seconds = Number(text, 3600);
    if (!seconds || *seconds == 0) {
      return "expected a positive number of seconds (at most 3600)";
    }
    (flag == "--head-timeout" ? options.server.headTimeout : options.server.idleTimeout) =
        std::chrono::seconds(*seconds);
  } else if (flag == "--server-name") {
    if (text.empty() || text.find_first_of(" \t\r\n/") != std::string::npos) {
      return "expected a host name, or NAME:PORT";
    }
    options.server.serverNames.push_back(text);
  } else if (flag == "--redis") {
    std::string why;
    if (!ParseRedisAddress(text, &why)) {
      return why;
    }
    options.redis = text;
  } else if (flag == "--rate-limit") {
    const auto count = Number(text, 1ULL << 20);
    if (!count) {
      return "expected a number of pages a minute (at most 1048576)";
    }
    options.rateLimit = static_cast<std::size_t>(*count);
  } else if (flag == "--parse-workers") {
    const auto count = Number(text, 256);
    if (!count || *count == 0) {
      return "expected a positive number (at most 256)";
    }
    options.parse.workers = static_cast<std::size_t>(*count);
  } else if (flag == "--parse-memory") {
    // Below 64 MiB the parser cannot even start on an ordinary page.
    const auto bytes = Number(text, 1ULL << 40);
    if (!bytes || *bytes < (64ULL << 20)) {
      return "expected a number of bytes (at least 67108864)";
    }
    options.parse.memoryBytes = static_cast<std::size_t>(*bytes);
  } else if (flag == "--render") {
    if (text == "auto") {
      options.service.render = RenderMode::kAuto;
    } else if (text == "never") {
      options.service.render = RenderMode::kNever;
    } else if (text == "always") {
      options.service.render = RenderMode::kAlways;
    } else {
      return "expected auto, never or always";
    }
  } else if (flag == "--max-renders") {
    const auto count = Number(text, 256);
    if (!count || *count == 0) {
      return "expected a positive number (at most 256)";
    }
    options.render.maxRenders = static_cast<unsigned>(*count);
  } else if (flag == "--render-timeout") {
    const auto seconds = Number(text, 3600);
    if (!seconds || *seconds == 0) {
      return "expected a positive number of seconds (at most 3600)";
    }
    options.render.renderTimeout = std::chrono::seconds(*seconds);
  } else if (flag == "--exit-after-idle") {
    const auto seconds = Number(text, 86400ULL * 365);
    if (!seconds) {
      return "expected a number of seconds (0: never)";
    }
    options.exitAfterIdle = std::chrono::seconds(*seconds);
  } else if (flag == "--instance") {
    // A label value: any text, but one line of it.
    if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
      return "expected a name on one line";
    }
    options.instance = text;
  } else if (flag == "--trusted-proxy") {
    if (!options.server.trustedProxies.Add(text)) {
      return "expected a numeric address or ADDRESS/PREFIX";
    }
  }
  return std::nullopt;
}

bool Repeatable(const std::string& flag) {
  return flag == "--server-name" || flag == "--trusted-proxy" || flag == "--resolve-host" ||
         flag == "--treat-as-public";
}

}  // namespace

namespace {

bool IsValued(std::string_view name) {
  return std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued) ||
         name == "config";
}

bool IsSwitch(std::string_view name) {
  return name == "help" || name == "version" || name == "allow-private";
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// One setting of the file, with the line it stands on for the message about it.
struct FileSetting {
  std::string value;
  int line = 0;
};
using FileSettings = std::map<std::string, std::vector<FileSetting>>;

// The settings file: NAME = VALUE lines with the long option names, "#" comments, blank lines;
// a repeatable option on several lines. Anything else names the file and the line.
std::optional<std::string> ReadSettingsFile(const std::string& path, FileSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return path + ": cannot read it: " + std::strerror(errno);
  }
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      return where + "sections are not taken: NAME = VALUE lines only";
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return where + "expected NAME = VALUE";
    }
    const std::string name(Trim(line.substr(0, equals)));
    std::string value(Trim(line.substr(equals + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "config" || name == "help" || name == "version" ||
        (!IsValued(name) && !IsSwitch(name))) {
      return where + "unknown setting `" + name + "`";
    }
    settings[name].push_back({std::move(value), number});
  }
  if (in.bad()) {
    return path + ": cannot read it";
  }
  return std::nullopt;
}

// A word of the command line that names no option this program takes, or lacks its value.
std::optional<std::string> CheckWords(const std::vector<std::string>& arguments,
                                      bool resolveCommand) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") {
      return resolveCommand ? std::nullopt : std::optional<std::string>("unexpected argument --");
    }
    if (!word.starts_with("-") || word == "-") {
      if (!resolveCommand) {
        return "unexpected argument `" + word + "`";
      }
      continue;
    }
    if (!word.starts_with("--")) {
      return "unknown option " + word;
    }
    const std::size_t equals = word.find('=');
    const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
    if (IsSwitch(name)) {
      if (equals != std::string::npos) {
        return "option --" + name + " takes no value";
      }
    } else if (IsValued(name)) {
      if (equals == std::string::npos && i + 1 >= arguments.size()) {
        return "option --" + name + " needs a value";
      }
      if (equals == std::string::npos) {
        ++i;
      }
    } else {
      return "unknown option --" + name;
    }
  }
  return std::nullopt;
}

}  // namespace

ParsedArguments ParseArguments(const std::vector<std::string>& words) {
  // `tolvane-resolver resolve [OPTIONS] PAGE...` resolves the pages with the same options and
  // prints their media addresses; only that form takes words that are not options.
  const bool resolveCommand = !words.empty() && words.front() == "resolve";
  const std::vector<std::string> arguments(words.begin() + (resolveCommand ? 1 : 0), words.end());
  if (auto why = CheckWords(arguments, resolveCommand)) {
    return UsageError{*why};
  }
  CLI::App app("tolvane-resolver");
  app.set_help_flag();  // the usage text is ours
  bool help = false;
  bool version = false;
  bool allowPrivate = false;
  app.add_flag("--help", help);
  app.add_flag("--version", version);
  app.add_flag("--allow-private", allowPrivate);
  std::map<std::string, std::vector<std::string>> texts;
  for (const char* name : kValued) {
    app.add_option(std::string("--") + name, texts[name])->type_size(1)->allow_extra_args(false);
  }
  std::vector<std::string> configs;
  app.add_option("--config", configs)->type_size(1)->allow_extra_args(false);
  std::vector<std::string> pages;
  if (resolveCommand) {
    app.add_option("pages", pages);
  }
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return UsageError{error.what()};
  }
  if (help) {
    return ShowHelp{resolveCommand};
  }
  if (version) {
    return ShowVersion{};
  }
  FileSettings file;
  std::string configPath;
  if (!configs.empty()) {
    configPath = configs.back();
    if (auto why = ReadSettingsFile(configPath, file)) {
      return UsageError{*why, true};
    }
  }
  // A setting's line in the file, for a message about its value.
  const auto where = [&](const FileSetting& setting) {
    return configPath + ":" + std::to_string(setting.line) + ": ";
  };
  Options options;
  if (allowPrivate) {
    options.addresses.allowPrivate = true;
  } else if (const auto found = file.find("allow-private"); found != file.end()) {
    const FileSetting& setting = found->second.back();
    if (setting.value == "true" || setting.value == "yes" || setting.value == "1") {
      options.addresses.allowPrivate = true;
    } else if (setting.value != "false" && setting.value != "no" && setting.value != "0") {
      return UsageError{where(setting) + "allow-private: expected true or false", true};
    }
  }
  options.resolveCommand = resolveCommand;
  options.pages = std::move(pages);
  for (const char* name : kValued) {
    const std::string flag = std::string("--") + name;
    const auto& given = texts[name];
    if (!given.empty()) {
      // The command line replaces the file's lines of this option, all of them.
      if (Repeatable(flag)) {
        for (const auto& text : given) {
          if (auto why = Apply(flag, text, options)) {
            return UsageError{flag + ": " + *why};
          }
        }
      } else if (auto why = Apply(flag, given.back(), options)) {
        return UsageError{flag + ": " + *why};
      }
      continue;
    }
    const auto found = file.find(name);
    if (found == file.end()) {
      continue;
    }
    const auto& lines = found->second;
    for (std::size_t i = Repeatable(flag) ? 0 : lines.size() - 1; i < lines.size(); ++i) {
      if (auto why = Apply(flag, lines[i].value, options)) {
        return UsageError{where(lines[i]) + name + ": " + *why, true};
      }
    }
  }
  if (options.resolveCommand && options.pages.empty()) {
    return UsageError{"resolve: name at least one page"};
  }
  return options;
}

}  // namespace tolvane::resolver
