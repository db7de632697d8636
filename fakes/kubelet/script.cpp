#include "fakes/kubelet/script.hpp"

#include <sstream>
#include <string>

#include <fmt/format.h>

#include "fakes/command_line/status_code.hpp"
#include "shared-types/decimal.hpp"

namespace kelvo::fakes::kubelet {

platform::Result<Script> parse_script(std::string_view text) {
  Script script;
  std::istringstream lines{std::string(text)};
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word.starts_with('#')) continue;
    const auto bad = [&] { return std::unexpected(platform::Error(fmt::format("line {}: cannot use \"{}\"", number, line))); };
    if (word == "reject-register") {
      std::string count;
      std::string code;
      std::string message;
      words >> count >> code;
      std::getline(words >> std::ws, message);
      const auto parsed_count = shared_types::parse_u64(count);
      const auto parsed_code = status_code_named(code);
      if (!parsed_count || !parsed_code || *parsed_count > 1000) return bad();
      script.rejected_registers = static_cast<int>(*parsed_count);
      script.rejection = ::grpc::Status(static_cast<::grpc::StatusCode>(*parsed_code), message);
    } else if (word == "hang-register") {
      script.hang_register = true;
    } else if (word == "socket") {
      words >> word;
      if (word == "on-command") {
        script.socket = SocketAppears::OnCommand;
      } else if (word == "never") {
        script.socket = SocketAppears::Never;
      } else {
        return bad();
      }
    } else if (word == "hold-list-and-watch") {
      script.hold_list_and_watch = true;
    } else {
      return bad();
    }
  }
  return script;
}

}  // namespace kelvo::fakes::kubelet
