/*
 * Walks the arguments once from left to right, filing each flag as a value or a switch, and
 * returns an error at the first argument that breaks the rules.
 */
#include "fakes/vm_monitor/options.hpp"

namespace kelvo::fakes::vm_monitor {

platform::Result<Options> parse_options(std::span<const std::string> args, const std::set<std::string>& value_flags,
                                        const std::set<std::string>& switch_flags) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      options.has_separator = true;
      options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!arg.starts_with("--")) return std::unexpected(platform::Error("unexpected argument \"" + arg + "\""));
    const std::string name = arg.substr(2);
    // Checked before filing, because inserting into a set or map silently keeps the first entry of
    // a repeated name.
    if (options.values.contains(name) || options.switches.contains(name)) {
      return std::unexpected(platform::Error("repeated flag " + arg));
    }
    if (switch_flags.contains(name)) {
      options.switches.insert(name);
    } else if (value_flags.contains(name)) {
      if (i + 1 == args.size()) return std::unexpected(platform::Error("flag " + arg + " needs a value"));
      // The increment consumes the value whatever it looks like, so "--level --" stores "--" as
      // the level.
      options.values.emplace(name, args[++i]);
    } else {
      return std::unexpected(platform::Error("unknown flag " + arg));
    }
  }
  return options;
}

}  // namespace kelvo::fakes::vm_monitor
