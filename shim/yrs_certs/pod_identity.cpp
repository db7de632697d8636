#include "shim/yrs_certs/pod_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "guest/pod_identity_client/token_payload.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::yrs_certs {

namespace {

using platform::Error;
using platform::Result;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The token file's text when it is a regular file of a token's size; a FIFO
// is opened without waiting for a writer and then refused.
std::optional<std::string> read_token_file(const std::string& path) {
  const platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > kMaxTokenFileBytes) return std::nullopt;
  std::string text(kMaxTokenFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxTokenFileBytes) return std::nullopt;  // it grew under us
  text.resize(filled);
  return text;
}

// The token at `pod_dir` when it is the DaemonSet's.
std::optional<std::string> daemonset_token_of(const std::string& pod_dir) {
  const auto text = read_token_file(pod_dir + "/" + std::string(kTokenPath));
  if (!text || !shared_types::is_valid_utf8(*text)) return std::nullopt;
  const std::string token(shared_types::trim_white_space(*text));
  const auto payload = guest::pod_identity_client::decode_token_payload(token);
  if (!payload || payload->kubernetes.kube_namespace != kDaemonSetNamespace ||
      payload->kubernetes.serviceaccount.name != kDaemonSetServiceAccount) {
    return std::nullopt;
  }
  return token;
}

Result<std::string> search_pods(const std::string& pods_dir) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(pods_dir.c_str()));
  if (!dir) return std::unexpected(Error(fmt::format("read_dir {}", pods_dir), Error::os(errno)));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(Error(fmt::format("iterate {}", pods_dir), Error::os(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto token = daemonset_token_of(pods_dir + "/" + std::string(name))) return std::move(*token);
  }
  return std::unexpected(Error(fmt::format("no projected kpx-pod-identity-token found for {}/{} under {}",
                                           kDaemonSetNamespace, kDaemonSetServiceAccount, pods_dir)));
}

}  // namespace

platform::Awaitable<Result<std::string>> locate_daemonset_token(platform::async::BlockingPool& pool,
                                                                std::string pods_dir) {
  auto search = [pods_dir = std::move(pods_dir)] { return search_pods(pods_dir); };
  co_return co_await pool.run(std::move(search));
}

platform::Awaitable<Result<SigningCredentials>> fetch_pod_identity_credentials(const PodIdentitySource& source) {
  auto token = co_await locate_daemonset_token(*source.pool, source.pods_dir);
  if (!token) {
    co_return std::unexpected(std::move(token.error()).with_context("locate YRS CSI Node DaemonSet projected token"));
  }
  auto answer = co_await guest::pod_identity_client::exchange_token_at(*source.clock, source.agent_url,
                                                                       std::move(*token));
  if (!answer) co_return std::unexpected(std::move(answer.error()).with_context("exchange token via pod identity agent"));
  co_return SigningCredentials{std::move(answer->access_key_id), std::move(answer->secret_access_key),
                               std::move(answer->token)};
}

Error fetch_opms_credentials(const qiz::credential_types::CredentialsError& error) {
  // The provider's causes, innermost last, as the chain below its own text.
  std::vector<std::string> texts{error.to_string()};
  for (const auto* source = error.source(); source != nullptr; source = source->source()) {
    texts.push_back(source->display());
  }
  Error chain(texts.back());
  for (auto text = texts.rbegin() + 1; text != texts.rend(); ++text) chain = Error(*text, std::move(chain));
  return std::move(chain).with_context("fetch OPMS credentials");
}

}  // namespace kelvo::shim::yrs_certs
