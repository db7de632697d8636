#include "platform/tls/x509/pem.hpp"

#include <fmt/format.h>

#include "crypto/bindings/secret.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// Splits off the next line (without its "\n"); false at the end of the text.
bool next_line(std::string_view& text, std::string_view* line) {
  if (text.empty()) {
    return false;
  }
  std::size_t end = text.find('\n');
  *line = trim_line_end(text.substr(0, end));
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return true;
}

// The label of an encapsulation boundary line with this prefix, if it is one.
bool boundary_label(std::string_view line, std::string_view prefix, std::string_view* label) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return false;
  }
  *label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
  return true;
}

// Private keys come through here too: no copy of a block outlives the call
// unwiped (the base64 text is reserved whole, so it never moves as it grows).
struct WipedText {
  std::string text;
  ~WipedText() { crypto::bindings::zeroize({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}); }
};

}  // namespace

Result<std::vector<PemBlock>> parse_pem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::string_view line;
  while (next_line(text, &line)) {
    std::string_view label;
    if (!boundary_label(line, kBegin, &label)) {
      continue;
    }
    WipedText base64;
    base64.text.reserve(text.size());
    bool ended = false;
    while (!ended && next_line(text, &line)) {
      std::string_view end_label;
      if (boundary_label(line, kEnd, &end_label)) {
        if (end_label != label) {
          return std::unexpected(Error(fmt::format("PEM block \"{}\" ends with \"{}\"", label, end_label)));
        }
        ended = true;
        continue;
      }
      for (char c : line) {
        if (c != ' ' && c != '\t') {
          base64.text.push_back(c);
        }
      }
    }
    if (!ended) {
      return std::unexpected(Error(fmt::format("PEM block \"{}\" has no END line", label)));
    }
    auto der = shared_types::decode_base64_strict(base64.text);
    if (!der) {
      return std::unexpected(std::move(der.error()).with_context(fmt::format("PEM block \"{}\"", label)));
    }
    const WipedText decoded{std::move(*der)};
    blocks.push_back({std::string(label), {decoded.text.begin(), decoded.text.end()}});
  }
  return blocks;
}

Result<std::vector<std::vector<std::uint8_t>>> pem_certificates(std::string_view text) {
  auto blocks = parse_pem(text);
  if (!blocks) {
    return std::unexpected(std::move(blocks.error()));
  }
  std::vector<std::vector<std::uint8_t>> certificates;
  for (PemBlock& block : *blocks) {
    if (block.label == "CERTIFICATE") {
      certificates.push_back(std::move(block.der));
    }
  }
  return certificates;
}

}  // namespace kelvo::platform::tls::x509
