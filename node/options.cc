// murknode's command line: every option takes its value as the next argument
// (or after "=" for the long ones); numbers are decimal and range-checked.
#include "node/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace murknode {

namespace {

constexpr std::string_view usage =
    "usage: murknode [-p port] [-d storeDir] [-v level] [--chunk-size N]\n"
    "                [--fail-hellos N] [--pending K] [--restarted K]\n"
    "                [--delay-ms D] [--cut-after B] [--route-not-found F]\n"
    "                [--fail-put N] [--max-size N] [--delay-keys PREFIX]\n"
    "                [--max-connections N]\n"
    "  -p port               TCP port on 127.0.0.1 (default 8481, 0: any)\n"
    "  -d storeDir           key folder, created when absent\n"
    "                        (default $HOME/.murknode)\n"
    "  -v level              0 quiet, 1 errors (default), 2 every request\n"
    "  --chunk-size N        DataChunk payload bytes, 1 to 16777216\n"
    "                        (default 16384)\n"
    "  --fail-hellos N       answer Failed to the first N ClientHellos\n"
    "  --pending K           send K Pending messages before each reply\n"
    "  --restarted K         send K Restarted messages before each reply\n"
    "  --delay-ms D          wait D ms before each reply\n"
    "  --cut-after B         close every data stream after B payload bytes\n"
    "  --route-not-found F   answer RouteNotFound to a share F (0..1) of\n"
    "                        ClientGets, deterministically\n"
    "  --fail-put N          answer Failed to the N-th ClientPut\n"
    "  --max-size N          largest DataLength a ClientPut may announce\n"
    "                        (default 1073741824)\n"
    "  --delay-keys PREFIX   --delay-ms holds only the ClientGets of URIs that\n"
    "                        begin with PREFIX; other replies come at once\n"
    "  --max-connections N   connections served at once, 1 to 65536\n"
    "                        (default 512); more wait in the listen queue\n";

// Decimal without sign, at most max; nullopt otherwise.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t max) {
  // Nineteen digits stay below 2^64, so the loop cannot wrap before the comparison with max.
  // Leading zeros count towards the limit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// "0", "1", "0.25", ".5", "1.000": at most 9 decimals, between 0 and 1.
std::optional<fraction> parse_fraction(std::string_view text) {
  const size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view decimals =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Refuses an empty text and a lone ".", while ".5" and "1." pass.
  if (whole.empty() && decimals.empty()) return std::nullopt;
  // Nine decimals keep the denominator at 10^9 or less, so the product of remainder and numerator
  // in fraction_selects fits in 64 bits.
  if (whole.size() > 1 || decimals.size() > 9) return std::nullopt;
  fraction f;
  // Reads the digits as one number with the dot left out: "0.25" becomes "025", so 25 over 100.
  // "1.5" becomes 15 over 10 and fails the comparison below.
  for (char c : std::string(whole) + std::string(decimals)) {
    if (c < '0' || c > '9') return std::nullopt;
    f.numerator = f.numerator * 10 + static_cast<uint64_t>(c - '0');
  }
  for (size_t i = 0; i < decimals.size(); ++i) f.denominator *= 10;
  if (f.numerator > f.denominator) return std::nullopt;
  return f;
}

// An empty HOME counts as unset. The result is "" when the password database has no folder either,
// which parse_options reports as an error.
std::string default_store_dir() {
  const char* home = std::getenv("HOME");
  std::string base = home ? home : "";
  if (base.empty()) {
    if (const passwd* entry = getpwuid(getuid())) {
      if (entry->pw_dir) base = entry->pw_dir;
    }
  }
  if (base.empty()) return "";
  return base + "/.murknode";
}

// One row per option that takes a number: where it goes and its range.
struct count_option {
  const char* name;
  uint64_t node_options::*target;
  uint64_t min;
  uint64_t max;
};

const count_option count_options[] = {
    {"--chunk-size", &node_options::chunk_bytes, 1, max_chunk_bytes},
    {"--fail-hellos", &node_options::fail_hellos, 0, UINT64_MAX / 2},
    {"--pending", &node_options::pending, 0, 100000},
    {"--restarted", &node_options::restarted, 0, 100000},
    {"--delay-ms", &node_options::delay_ms, 0, 3600000},
    {"--fail-put", &node_options::fail_put, 0, UINT64_MAX / 2},
    {"--max-size", &node_options::max_put_bytes, 0, UINT64_MAX / 4},
    {"--max-connections", &node_options::max_connections, 1, 65536},
    {nullptr, nullptr, 0, 0},
};

const count_option* find_count_option(std::string_view name) {
  for (const count_option* row = count_options; row->name; ++row) {
    if (name == row->name) return row;
  }
  return nullptr;
}

bool known_option(std::string_view name) {
  return name == "-p" || name == "-d" || name == "-v" || name == "--cut-after" ||
         name == "--route-not-found" || name == "--delay-keys" ||
         find_count_option(name) != nullptr;
}

}  // namespace

// The view covers a whole string literal, so data() ends in a zero byte as C callers need.
const char* usage_text() { return usage.data(); }

// With 25/100 the running count is 0 up to k = 3 and 1 at k = 4, so requests 4, 8, 12 and so on
// are selected. A share of 0 selects none and 1 selects each one.
bool fraction_selects(const fraction& f, uint64_t k) {
  // floor(k * n / d) split as whole periods plus the rest, so k * n never
  // overflows.
  auto running = [&f](uint64_t i) {
    return (i / f.denominator) * f.numerator + (i % f.denominator) * f.numerator / f.denominator;
  };
  // The test for k > 0 comes first because k - 1 would wrap at zero.
  return k > 0 && running(k) > running(k - 1);
}

parse_outcome parse_options(int argc, char** argv, node_options* options, std::string* error) {
  *options = node_options{};
  auto fail = [error](std::string text) {
    *error = std::move(text);
    return parse_outcome::bad;
  };
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> value;
    if (name == "-h" || name == "--help") return parse_outcome::help;
    if (name.substr(0, 2) == "--") {
      const size_t equals = name.find('=');
      if (equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
    }
    if (!known_option(name)) {
      return fail("unknown option " + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail("option " + std::string(name) + " needs a value");
      }
      value = args[++i];
    }
    const std::string bad_value =
        "bad value '" + std::string(*value) + "' for " + std::string(name);
    if (name == "-p") {
      const auto port = parse_count(*value, 65535);
      if (!port) return fail(bad_value);
      options->port = static_cast<int>(*port);
    } else if (name == "-d") {
      if (value->empty()) return fail(bad_value);
      options->store_dir = std::string(*value);
    } else if (name == "-v") {
      const auto level = parse_count(*value, 9);
      if (!level) return fail(bad_value);
      options->verbosity = static_cast<int>(*level);
    } else if (name == "--cut-after") {
      const auto bytes = parse_count(*value, UINT64_MAX / 2);
      if (!bytes) return fail(bad_value);
      options->cut_after = *bytes;
    } else if (name == "--delay-keys") {
      if (value->empty()) return fail(bad_value);
      options->delay_keys = std::string(*value);
    } else if (name == "--route-not-found") {
      const auto share = parse_fraction(*value);
      if (!share) return fail(bad_value);
      options->route_not_found = *share;
    } else {
      const count_option* row = find_count_option(name);
      const auto number = parse_count(*value, row->max);
      if (!number || *number < row->min) {
        return fail(bad_value);
      }
      options->*(row->target) = *number;
    }
  }
  if (options->store_dir.empty()) options->store_dir = default_store_dir();
  if (options->store_dir.empty()) {
    return fail("no home folder for the default store: give -d storeDir");
  }
  return parse_outcome::run;
}

}  // namespace murknode
