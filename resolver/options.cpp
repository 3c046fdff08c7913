#include "options.h"

#include <socket_headers.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>
#include <utility>

namespace tolvane::resolver {
namespace {

// The first word that makes the command line `tolvane-resolver resolve PAGE...`; its pages are
// the positional option of this name.
constexpr const char* kResolveCommand = "resolve";

// The group of what --help leaves out: the switches only tests use, the resolve command's
// pages. (CLI11's own hidden group, "", would take their names out of its messages too.)
const std::string kHidden = "hidden";

// --help's layout: the option and its value from column 3, its meaning from column 25, lines of
// at most 90 columns.
constexpr std::size_t kMeaningColumn = 24;
constexpr std::size_t kLineWidth = 90;

// What a description holds where the option's declared default belongs.
constexpr std::string_view kDefaultMark = "{default}";

// ---- Checks of one value. Each is a CLI11 validator: an empty string passes, anything else is
// the message that follows "--NAME: " on the command line and "FILE:LINE: NAME: " in the file.

std::optional<unsigned long long> Number(std::string_view text, unsigned long long max) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > max) {
    return std::nullopt;
  }
  return value;
}

// A decimal number from `min` to `max`, rewritten to its plain digits: CLI11 itself reads with
// strtoull, which takes "010" for octal, "0x10" for hex and "-1" for the largest number.
CLI::Validator Decimal(unsigned long long min, unsigned long long max, std::string expected) {
  return CLI::Validator(
      [min, max, expected = std::move(expected)](std::string& text) -> std::string {
        const auto value = Number(text, max);
        if (!value || *value < min) {
          return expected;
        }
        text = std::to_string(*value);
        return {};
      },
      "");
}

CLI::Validator Passes(std::function<bool(const std::string&)> good, std::string expected) {
  return CLI::Validator(
      [good = std::move(good), expected = std::move(expected)](std::string& text) -> std::string {
        return good(text) ? std::string() : expected;
      },
      "");
}

bool IsNumericAddress(const std::string& text) {
  in6_addr scratch{};
  return inet_pton(AF_INET, text.c_str(), &scratch) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

// "HOST:PORT" or "[V6]:PORT" with a numeric HOST: the server binds exactly one address, and a
// name could stand for several.
std::optional<std::pair<std::string, int>> SplitListen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;
  }
  const auto port = Number(std::string_view(text).substr(colon + 1), 65535);
  if (!port || !IsNumericAddress(host)) {
    return std::nullopt;
  }
  return std::pair(host, static_cast<int>(*port));
}

// HOST:PORT:ADDRESS, as curl's --resolve takes it.
bool IsResolveEntry(const std::string& text) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  return first != 0 && second != std::string::npos && second + 1 < text.size() &&
         Number(std::string_view(text).substr(first + 1, second - first - 1), 65535);
}

constexpr std::pair<const char*, RenderMode> kRenderModes[] = {
    {"auto", RenderMode::kAuto},
    {"never", RenderMode::kNever},
    {"always", RenderMode::kAlways},
};

std::string RenderModeName(RenderMode mode) {
  for (const auto& [name, value] : kRenderModes) {
    if (value == mode) {
      return name;
    }
  }
  return {};
}

std::string ListenText(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// ---- The declaration.

// A seconds option bound to a duration; its default is the duration's.
template <class Duration>
CLI::Option* AddSeconds(CLI::App& app, const std::string& name, Duration& target,
                        std::string meaning) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(target).count();
  return app
      .add_option_function<unsigned long long>(
          name,
          [&target](const unsigned long long& value) {
            target = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(value));
          },
          std::move(meaning))
      ->type_name("S")
      ->default_str(std::to_string(seconds));
}

// A repeatable option whose every occurrence, on the command line or a line of the file, adds
// one value through `add`.
CLI::Option* AddRepeatable(CLI::App& app, const std::string& name,
                           std::function<void(const std::string&)> add, std::string meaning) {
  return app
      .add_option_function<std::vector<std::string>>(
          name,
          [add = std::move(add)](const std::vector<std::string>& values) {
            for (const std::string& value : values) {
              add(value);
            }
          },
          std::move(meaning))
      // One word each time: the words after it are pages or errors.
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// What the command line sets beside Options: the switches that end the parse and the file.
struct CommandLineOnly {
  bool help = false;
  bool version = false;
  std::string config;
};

// Every option of tolvane-resolver, bound to `options` (whose values at this point are the
// defaults) and `only`: its name, its value's name, its meaning for --help with its default,
// its checks and where its value goes. The usage text, the settings file and the parse all
// read this one declaration.
void Declare(CLI::App& app, Options& options, CommandLineOnly& only) {
  app.set_help_flag();  // --help is declared below, with the others
  app.option_defaults()->always_capture_default();
  ServiceOptions& service = options.service;
  FetchOptions& fetch = service.fetch;
  ServerOptions& server = options.server;

  app.add_option_function<std::string>(
         "--listen",
         [&options](const std::string& text) {
           if (const auto listen = SplitListen(text)) {  // checked below
             std::tie(options.host, options.port) = *listen;
           }
         },
         "numeric address to listen on (default {default}; [::1]:PORT for IPv6; port 0: any "
         "free port); a socket handed over by systemd (LISTEN_FDS) is served instead")
      ->type_name("ADDR:PORT")
      ->default_str(ListenText(options.host, options.port))
      ->check(Passes([](const std::string& text) { return SplitListen(text).has_value(); },
                     "expected ADDRESS:PORT with a numeric address (127.0.0.1:8720, "
                     "[::1]:8720)"));
  app.add_flag("--allow-private", options.addresses.allowPrivate,
               "also fetch pages on loopback, private and reserved addresses")
      ->default_str("false")
      // Only the file gives a switch a value.
      ->check(Passes(
          [](const std::string& text) {
            return text == "true" || text == "yes" || text == "1" || text == "false" ||
                   text == "no" || text == "0";
          },
          "expected true or false"));
  AddSeconds(app, "--cache-ttl", service.cacheTtl,
             "seconds an answer is kept (default {default}; 0: no cache)")
      ->transform(Decimal(0, 86400ULL * 365, "expected a number of seconds"));
  app.add_option("--cache-entries", service.cacheEntries,
                 "answers kept at most (default {default})")
      ->type_name("N")
      ->transform(Decimal(0, 1ULL << 32, "expected a number"));
  app.add_option("--max-page-bytes", fetch.maxBytes,
                 "largest page fetched, after decoding (default {default})")
      ->type_name("N")
      ->transform(Decimal(1, 1ULL << 34, "expected a positive number of bytes"));
  AddSeconds(app, "--timeout", service.timeout,
             "seconds for the whole fetch of one page (default {default})")
      ->transform(Decimal(1, 3600, "expected a positive number of seconds (at most 3600)"));
  app.add_option("--max-fetches", service.maxFetches,
                 "pages fetched upstream at once (default {default})")
      ->type_name("N")
      ->transform(Decimal(1, 4096, "expected a positive number (at most 4096)"));
  app.add_option("--max-queue", service.maxQueue,
                 "requests waiting for a fetch at most; more are answered 503 with Retry-After "
                 "(default {default})")
      ->type_name("N")
      ->transform(Decimal(0, 1ULL << 20, "expected a number (at most 1048576)"));
  app.add_option("--memory-budget", service.memoryBudget,
                 "bytes the pages in work may hold; each fetch reserves three times "
                 "--max-page-bytes (default {default})")
      ->type_name("N")
      ->transform(Decimal(0, 1ULL << 40, "expected a number of bytes"));
  app.add_option("--cache-bytes", service.cacheBytes,
                 "bytes of answers kept at most (default {default})")
      ->type_name("N")
      ->transform(Decimal(0, 1ULL << 40, "expected a number of bytes"));
  app.add_option("--max-connections", server.connections,
                 "connections open at once (default {default})")
      ->type_name("N")
      ->transform(Decimal(1, 1ULL << 20, "expected a positive number (at most 1048576)"));
  app.add_option("--max-connections-per-address", server.connectionsPerAddress,
                 "connections open at once from one address (default {default})")
      ->type_name("N")
      ->transform(Decimal(1, 1ULL << 20, "expected a positive number (at most 1048576)"));
  AddSeconds(app, "--head-timeout", server.headTimeout,
             "seconds for a request head to arrive (default {default})")
      ->transform(Decimal(1, 3600, "expected a positive number of seconds (at most 3600)"));
  AddSeconds(app, "--idle-timeout", server.idleTimeout,
             "seconds a kept-alive connection may wait (default {default})")
      ->transform(Decimal(1, 3600, "expected a positive number of seconds (at most 3600)"));
  AddRepeatable(
      app, "--server-name",
      [&server](const std::string& name) { server.serverNames.push_back(name); },
      "a host name (NAME or NAME:PORT) the service is reached by, besides the listen address, "
      "localhost, 127.0.0.1 and [::1] with its port; repeatable. Other Host names get 421")
      ->type_name("NAME")
      ->check(Passes(
          [](const std::string& text) {
            return !text.empty() && text.find_first_of(" \t\r\n/") == std::string::npos;
          },
          "expected a host name, or NAME:PORT"));
  AddSeconds(app, "--exit-after-idle", options.exitAfterIdle,
             "exit (code 0) once no request has arrived or been in work for S seconds "
             "(default {default}: never)")
      ->transform(Decimal(0, 86400ULL * 365, "expected a number of seconds (0: never)"));
  app.add_option("--instance", options.instance,
                 "the instance label of every /metrics series (default the address listened "
                 "on, HOST:PORT)")
      ->type_name("NAME")
      ->default_str("")
      // A label value: any text, but one line of it.
      ->check(Passes(
          [](const std::string& text) {
            return !text.empty() && text.find_first_of("\r\n") == std::string::npos;
          },
          "expected a name on one line"));
  app.add_option("--parse-workers", options.parse.workers,
                 "pages parsed at once, each in a worker process of its own (default: the "
                 "cores, at most 4)")
      ->type_name("N")
      ->default_str("")
      ->transform(Decimal(1, 256, "expected a positive number (at most 256)"));
  // Below 64 MiB the parser cannot even start on an ordinary page.
  app.add_option("--parse-memory", options.parse.memoryBytes,
                 "bytes one parse may take; a page that needs more is answered 502 (default "
                 "{default})")
      ->type_name("N")
      ->transform(
          Decimal(64ULL << 20, 1ULL << 40, "expected a number of bytes (at least 67108864)"));
  app.add_option_function<std::string>(
         "--redis",
         [&options](const std::string& text) {
           std::string why;
           options.redis = ParseRedisAddress(text, &why);
           if (!options.redis) {
             throw CLI::ValidationError("--redis", why);
           }
         },
         "share answers, work and rate limits with the other instances through this Redis: "
         "redis://HOST:PORT/DB or a socket path (default none: this instance alone)")
      ->type_name("URL");
  app.add_option("--rate-limit", options.rateLimit,
                 "uncached pages one client may ask for a minute; more get 429 with "
                 "Retry-After (default {default}; 0: no limit)")
      ->type_name("N")
      ->transform(Decimal(0, 1ULL << 20, "expected a number of pages a minute (at most 1048576)"));
  AddRepeatable(
      app, "--trusted-proxy",
      [&server](const std::string& text) {
        if (!server.trustedProxies.Add(text)) {
          throw CLI::ValidationError("--trusted-proxy",
                                     "expected a numeric address or ADDRESS/PREFIX");
        }
      },
      "a proxy (ADDRESS or ADDRESS/PREFIX) whose X-Forwarded-For names the client; repeatable "
      "(default none)")
      ->type_name("ADDRESS");
  app.add_option_function<std::string>(
         "--render",
         [&service](const std::string& text) {
           for (const auto& [name, mode] : kRenderModes) {
             if (text == name) {
               service.render = mode;
             }
           }
         },
         "render pages in headless Chromium: auto (when the page's markup names no media), "
         "never, always (default {default})")
      ->type_name("MODE")
      ->default_str(RenderModeName(service.render))
      ->check(Passes(
          [](const std::string& text) {
            return std::any_of(std::begin(kRenderModes), std::end(kRenderModes),
                               [&text](const auto& entry) { return text == entry.first; });
          },
          "expected auto, never or always"));
  app.add_option_function<std::string>(
         "--check-media",
         [&service](const std::string& text) { service.checkMedia = text == "on"; },
         "ask each media address a page names for its first 2 KiB before answering it: on, "
         "or off for origins that refuse ranged requests (default {default})")
      ->type_name("on|off")
      ->default_str(service.checkMedia ? "on" : "off")
      ->check(Passes([](const std::string& text) { return text == "on" || text == "off"; },
                     "expected on or off"));
  app.add_option("--max-renders", options.render.maxRenders,
                 "pages rendered at once (default half the cores, at least 1)")
      ->type_name("N")
      ->default_str("")
      ->transform(Decimal(1, 256, "expected a positive number (at most 256)"));
  AddSeconds(app, "--render-timeout", options.render.renderTimeout,
             "seconds one render may take (default {default})")
      ->transform(Decimal(1, 3600, "expected a positive number of seconds (at most 3600)"));
  app.add_option("--chromium", options.render.chromium,
                 "Chromium (default {default}): the browser pages are rendered in; one that "
                 "cannot be run leaves pages unrendered, and the log says why")
      ->type_name("PATH")
      ->default_str(options.render.chromium)
      ->check(Passes([](const std::string& text) { return !text.empty(); },
                     "expected the path of an executable"));

  // What only the command line takes.
  app.add_option("--config", only.config,
                 "read these settings from FILE: NAME = VALUE lines with the names above "
                 "without -- (but config, help and version), \"#\" comments; the command line "
                 "wins over it (default none: no file is read)")
      ->type_name("FILE")
      ->default_str("")
      ->configurable(false);
  app.add_flag("--help", only.help, "print this text and exit")->configurable(false);
  app.add_flag("--version", only.version, "print the version and exit")->configurable(false);
  app.add_option(kResolveCommand, options.pages, "the pages of `tolvane-resolver resolve`")
      ->group(kHidden)
      ->configurable(false);
  app.add_flag("--json", options.json,
               "`tolvane-resolver resolve`: print each page's answer as /api/resolve's JSON")
      ->group(kHidden)
      ->configurable(false);

  // For tests only.
  AddRepeatable(
      app, "--resolve-host",
      [&fetch](const std::string& entry) { fetch.resolveEntries.push_back(entry); },
      "pins HOST:PORT to ADDRESS")
      ->type_name("HOST:PORT:ADDRESS")
      ->group(kHidden)
      ->check(Passes(IsResolveEntry, "expected HOST:PORT:ADDRESS"));
  AddRepeatable(
      app, "--treat-as-public",
      [&options](const std::string& address) {
        options.addresses.publicForTests.push_back(address);
      },
      "lets the guard pass ADDRESS as if it were public")
      ->type_name("ADDRESS")
      ->group(kHidden)
      ->check(Passes(IsNumericAddress, "expected a numeric address"));

  // A single-valued option given twice takes the last, on the command line as in the file.
  for (CLI::Option* option : app.get_options()) {
    if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw &&
        !option->get_positional()) {
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
}

bool IsSwitch(const CLI::Option& option) {
  return option.get_expected_max() == 0;
}

bool IsRepeatable(const CLI::Option& option) {
  return option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

// A word CLI11 would take for an option, not for the value of the one before it.
bool LooksLikeOption(const std::string& word) {
  return word.starts_with("--") ||
         (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9'));
}

// The words of the command line against the declaration, before CLI11 reads them: a word that
// names no option, a switch given a value, an option without its value, a stray word. CLI11's
// own messages for these name no option or list every word.
std::optional<std::string> CheckWords(const CLI::App& app,
                                      const std::vector<std::string>& arguments,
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
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr || option->get_positional()) {
      return "unknown option " + name;
    }
    if (IsSwitch(*option)) {
      if (equals != std::string::npos) {
        return "option " + name + " takes no value";
      }
    } else if (equals == std::string::npos) {
      if (i + 1 >= arguments.size() || LooksLikeOption(arguments[i + 1])) {
        return "option " + name + " needs a value";
      }
      ++i;
    }
  }
  return std::nullopt;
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
  std::string name;
  std::string value;
  int line = 0;
};

// The settings file: NAME = VALUE lines, "#" or ";" comments, blank lines; a repeatable option
// on several lines. CLI11's own reader takes sections and TOML and names no line, so the file
// is read here and each line given to the declared option it names. Anything else names the
// file and the line.
std::optional<std::string> ReadSettingsFile(const std::string& path,
                                            std::vector<FileSetting>& settings) {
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
    std::string value(Trim(line.substr(equals + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    settings.push_back({std::string(Trim(line.substr(0, equals))), std::move(value), number});
  }
  if (in.bad()) {
    return path + ": cannot read it";
  }
  return std::nullopt;
}

// The option a line of the settings file names: a long option by its name without "--", or
// the resolve command's pages by "resolve", so that it is refused as command line only.
CLI::Option* FindSetting(CLI::App& app, const std::string& name) {
  if (name.empty() || name.starts_with("-")) {
    return nullptr;
  }
  if (CLI::Option* option = app.get_option_no_throw("--" + name)) {
    return option;
  }
  CLI::Option* positional = app.get_option_no_throw(name);
  return positional != nullptr && positional->get_positional() ? positional : nullptr;
}

// Gives each line of the file at `path` to its declared option, as if it stood on the command
// line, unless the command line gave that option.
std::optional<std::string> ApplySettingsFile(CLI::App& app, const std::string& path) {
  std::vector<FileSetting> settings;
  if (auto why = ReadSettingsFile(path, settings)) {
    return why;
  }
  std::set<const CLI::Option*> given;
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() > 0) {
      given.insert(option);
    }
  }
  for (const FileSetting& setting : settings) {
    const std::string where = path + ":" + std::to_string(setting.line) + ": ";
    CLI::Option* option = FindSetting(app, setting.name);
    if (option == nullptr) {
      return where + "unknown setting `" + setting.name + "`";
    }
    if (!option->get_configurable()) {
      return where + "`" + setting.name + "` is for the command line only";
    }
    if (given.contains(option)) {
      continue;
    }
    try {
      option->clear();
      option->add_result(setting.value);
      option->run_callback();
    } catch (const CLI::Error& error) {
      // CLI11 says "--NAME: what"; the file names the setting as it stands there.
      std::string_view what = error.what();
      if (what.starts_with("--")) {
        what.remove_prefix(2);
      }
      return where + std::string(what);
    }
  }
  return std::nullopt;
}

// `meaning` with its default in place, wrapped to --help's columns after `head`.
std::string OptionLines(std::string head, std::string meaning, const std::string& defaultValue) {
  if (const std::size_t mark = meaning.find(kDefaultMark); mark != std::string::npos) {
    meaning.replace(mark, kDefaultMark.size(), defaultValue);
  }
  std::string text;
  std::string line = std::move(head);
  if (line.size() + 2 > kMeaningColumn) {
    text += line + "\n";
    line.clear();
  }
  line.resize(kMeaningColumn, ' ');
  bool empty = true;  // nothing of the meaning on this line yet
  std::size_t at = 0;
  while (at < meaning.size()) {
    const std::size_t space = meaning.find(' ', at);
    const std::size_t end = space == std::string::npos ? meaning.size() : space;
    const std::string_view word = std::string_view(meaning).substr(at, end - at);
    if (!empty && line.size() + 1 + word.size() > kLineWidth) {
      text += line + "\n";
      line.assign(kMeaningColumn, ' ');
      empty = true;
    }
    if (!empty) {
      line += ' ';
    }
    line += word;
    empty = false;
    at = end + 1;
  }
  return text + line + "\n";
}

}  // namespace

std::vector<OptionInfo> DescribeOptions() {
  Options options;
  CommandLineOnly only;
  CLI::App app;
  Declare(app, options, only);
  std::vector<OptionInfo> described;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) {
      continue;
    }
    described.push_back({option->get_name().substr(2),
                         IsSwitch(*option) ? "" : option->get_type_name(),
                         option->get_default_str(), option->get_configurable(),
                         IsRepeatable(*option), option->get_group() == kHidden});
  }
  return described;
}

std::string UsageText() {
  Options options;
  CommandLineOnly only;
  CLI::App app;
  Declare(app, options, only);
  std::string lines;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group() == kHidden) {
      continue;
    }
    std::string head = "  " + option->get_name();
    if (!IsSwitch(*option)) {
      head += " " + option->get_type_name();
    }
    lines += OptionLines(std::move(head), option->get_description(), option->get_default_str());
  }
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
         "Options:\n" +
         lines +
         "\n"
         "Flags take their value as the next argument or after \"=\" (--timeout=10).\n"
         "SIGTERM or SIGINT stop the service: the requests in work get their answers first.\n"
         "Each request gives one line on stderr; the page address never appears in it.\n"
         "\n"
         "Exit status:\n"
         "  " +
         std::to_string(kExitStopped) +
         "   stopped: by SIGTERM or SIGINT, or idle for --exit-after-idle\n"
         "  " +
         std::to_string(kExitFailed) +
         "   failed while running (the parse workers could not be started)\n"
         "  " +
         std::to_string(kExitUsage) +
         "   a wrong command line or settings file\n"
         "  " +
         std::to_string(kExitCannotListen) + "   cannot listen on the address\n";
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
         "  --json                print each page's answer as GET /api/resolve gives it\n"
         "                        instead: one JSON object a line, in the pages' order\n"
         "\n"
         "Options: those of tolvane-resolver that bear on a page (--allow-private,\n"
         "--timeout, --max-page-bytes, --parse-memory, --render, --render-timeout,\n"
         "--chromium, --check-media, --config ...; see tolvane-resolver --help).\n"
         "  --help                print this text and exit\n"
         "\n"
         "Exit status:\n"
         "  0   every page was answered with a media address\n"
         "  1   some page was not (not an http or https address, no media, a failure)\n"
         "  2   a wrong command line or settings file\n";
}

ParsedArguments ParseArguments(const std::vector<std::string>& words) {
  // `tolvane-resolver resolve [OPTIONS] PAGE...` resolves the pages with the same options and
  // prints their media addresses; only that form takes words that are not options.
  const bool resolveCommand = !words.empty() && words.front() == kResolveCommand;
  const std::vector<std::string> arguments(words.begin() + (resolveCommand ? 1 : 0), words.end());
  Options options;
  CommandLineOnly only;
  CLI::App app;
  Declare(app, options, only);
  if (auto why = CheckWords(app, arguments, resolveCommand)) {
    return UsageError{*why};
  }
  try {
    app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
  } catch (const CLI::ParseError& error) {
    return UsageError{error.what()};
  }
  if (only.help) {
    return ShowHelp{resolveCommand};
  }
  if (only.version) {
    return ShowVersion{};
  }
  if (app.count("--config") > 0) {
    if (auto why = ApplySettingsFile(app, only.config)) {
      return UsageError{*why, true};
    }
  }
  // The connection gets no longer than the whole fetch.
  options.service.fetch.connectTimeout =
      std::min(options.service.fetch.connectTimeout,
               std::chrono::duration_cast<std::chrono::milliseconds>(options.service.timeout));
  options.resolveCommand = resolveCommand;
  if (options.resolveCommand && options.pages.empty()) {
    return UsageError{"resolve: name at least one page"};
  }
  if (options.json && !options.resolveCommand) {
    return UsageError{"--json is for `tolvane-resolver resolve` only"};
  }
  return options;
}

}  // namespace tolvane::resolver
