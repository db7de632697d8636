/*
 * Builds the record for a stream's opening from the usual call keys, marking it with "opened"
 * instead of message content.
 */
#include "fakes/guest_agent/stream_openings.hpp"

#include "fakes/guest_agent/recorder.hpp"

namespace kelvo::fakes::guest_agent {

std::string opening_line(unsigned connection, const platform::ttrpc::RequestContext& context) {
  auto line = call_json(connection, context);
  line["request"] = nlohmann::ordered_json::object();
  line["opened"] = true;
  return fakes::json_line(line);
}

}  // namespace kelvo::fakes::guest_agent
