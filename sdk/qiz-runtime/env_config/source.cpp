#include "sdk/qiz-runtime/env_config/source.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/bytes/utf8.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"
#include "sdk/qiz-runtime/fs_util/home_dir.hpp"

namespace qiz::runtime::env_config {
namespace {

namespace log = kelvo::platform::log;
using forgix::types::quoted_text;
using kelvo::platform::Awaitable;

constexpr std::string_view kSourceLogTarget = "qiz_runtime::env_config::source";
constexpr std::string_view kHomeExpansionFailure =
    "home directory expansion was requested (via `~` character) for the profile config file path, but no home "
    "directory could be determined";

struct KindFile {
  std::string_view override_variable;
  std::string_view default_path;
};

KindFile kind_file(ProfileFileKind kind) {
  if (kind == ProfileFileKind::Config) return {"QIZ_CONFIG_FILE", "~/.qiz/config"};
  return {"QIZ_SHARED_CREDENTIALS_FILE", "~/.qiz/credentials"};
}

std::string_view kind_name(ProfileFileKind kind) { return kind == ProfileFileKind::Config ? "Config" : "Credentials"; }

void record(const log::Span& span, log::Level level, std::vector<log::Field> fields, std::string_view message) {
  log::log_in(span, level, kSourceLogTarget, std::move(fields), "{}", message);
}

// `path` with a leading "~" component replaced by `home`, or nothing when it
// has one and there is no home directory: a literal "~" would be looked up in
// the working directory, which an outside party may control.
std::optional<std::string> expand_home(const log::Span& span, const std::string& path,
                                       const std::optional<std::string>& home, bool is_default) {
  if (path != "~" && !path.starts_with("~/")) return path;
  if (!home) {
    if (!is_default)
      record(span, log::Level::Warn, {{"HOME_EXPANSION_FAILURE_WARNING", std::string(kHomeExpansionFailure)}}, "");
    return std::nullopt;
  }
  record(span, log::Level::Debug, {{"home", *home}, {"path", path}}, "performing home directory substitution");
  std::filesystem::path expanded(*home);
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") expanded /= component;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string after = expanded.string();
  if (after != path) record(span, log::Level::Debug, {{"before", path}, {"after", after}}, "home directory expanded");
  return after;
}

void record_unread(const log::Span& span, const KindFile& file, const std::string& path,
                   const std::optional<kelvo::platform::Error>& error) {
  if (error && !fs_util::is_not_found(*error)) {
    record(span, log::Level::Warn, {{"path", path}, {"error", error->to_string()}}, "failed to read config file");
  } else if (path == file.default_path) {
    record(span, log::Level::Debug, {{"path", path}}, "config file not found");
  } else {
    record(span, log::Level::Warn, {{"path", path}, {"env", std::string(file.override_variable)}},
           "config file overridden via environment variable not found");
  }
}

// A standard file's text; any failure counts as an empty file.
Awaitable<LoadedProfileFile> load_default(const log::Span& span, const fs_util::Fs& fs, const forgix::types::Env& env,
                                          const std::optional<std::string>& home, ProfileFileKind kind) {
  const KindFile file = kind_file(kind);
  auto overridden = env.get(file.override_variable);
  const std::string path = overridden ? std::move(*overridden) : std::string(file.default_path);
  const auto expanded = expand_home(span, path, home, !overridden);
  if (!expanded) {
    record_unread(span, file, path, std::nullopt);
    co_return LoadedProfileFile{kind, path, {}};
  }
  auto contents = co_await fs.read_to_end(*expanded);
  if (!contents) {
    record_unread(span, file, path, contents.error());
    co_return LoadedProfileFile{kind, *expanded, {}};
  }
  co_return LoadedProfileFile{kind, *expanded, std::move(*contents)};
}

// Non-UTF-8 text counts as empty.
void check_text(const log::Span& span, LoadedProfileFile& file) {
  const std::string path = file.path.value_or("");
  if (const auto invalid = kelvo::platform::bytes::first_invalid_utf8(file.contents)) {
    record(span, log::Level::Warn,
           {{"path", path}, {"error", fmt::format("invalid utf-8 sequence from index {}", *invalid)}},
           "config file did not contain utf-8 encoded data");
    file.contents.clear();
  }
  record(span, log::Level::Debug, {{"path", path}, {"size", std::to_string(file.contents.size())}},
         "config file loaded");
}

Awaitable<std::expected<LoadedProfileFile, CouldNotReadConfigFile>> load_config_file(
    const fs_util::Fs& fs, const forgix::types::Env& env, const std::optional<std::string>& home,
    const ProfileFileSource& source, const log::Span& parent) {
  const log::Span span(log::Level::Debug, kSourceLogTarget, "load_config_file", {{"file", debug_text(source)}}, parent);
  LoadedProfileFile file;
  if (const auto* standard = std::get_if<ProfileFileSource::Default>(&source.source)) {
    file = co_await load_default(span, fs, env, home, standard->kind);
  } else if (const auto* explicit_file = std::get_if<ProfileFileSource::FilePath>(&source.source)) {
    auto contents = co_await fs.read_to_end(explicit_file->path);
    if (!contents) co_return std::unexpected(CouldNotReadConfigFile{explicit_file->path, std::move(contents.error())});
    file = {explicit_file->kind, explicit_file->path, std::move(*contents)};
  } else {
    const auto& literal = std::get<ProfileFileSource::FileContents>(source.source);
    file = {literal.kind, std::nullopt, literal.contents};
  }
  check_text(span, file);
  co_return file;
}

}  // namespace

std::string debug_text(const ProfileFileSource& source) {
  if (const auto* standard = std::get_if<ProfileFileSource::Default>(&source.source)) {
    return fmt::format("Default({})", kind_name(standard->kind));
  }
  if (const auto* explicit_file = std::get_if<ProfileFileSource::FilePath>(&source.source)) {
    return fmt::format("FilePath {{ kind: {}, path: {} }}", kind_name(explicit_file->kind),
                       quoted_text(explicit_file->path));
  }
  const auto& literal = std::get<ProfileFileSource::FileContents>(source.source);
  return fmt::format("FileContents {{ kind: {}, contents: \"** redacted **\" }}", kind_name(literal.kind));
}

std::vector<ProfileFileSource> default_profile_sources() {
  return {{ProfileFileSource::Default{ProfileFileKind::Config}},
          {ProfileFileSource::Default{ProfileFileKind::Credentials}}};
}

std::string debug_text(const CouldNotReadConfigFile& error) {
  return fmt::format("CouldNotReadConfigFile {{ path: {}, cause: {} }}", quoted_text(error.path),
                     quoted_text(error.cause.to_string()));
}

Awaitable<std::expected<ProfileSource, CouldNotReadConfigFile>> load_profile_source(
    const fs_util::Fs& fs, const forgix::types::Env& env, std::span<const ProfileFileSource> sources, log::Span span) {
  const auto home = fs_util::home_dir(env, span);
  ProfileSource loaded;
  for (const auto& source : sources) {
    auto file = co_await load_config_file(fs, env, home, source, span);
    if (!file) co_return std::unexpected(std::move(file.error()));
    loaded.files.push_back(std::move(*file));
  }
  auto profile = env.get("QIZ_PROFILE");
  loaded.profile = profile ? std::move(*profile) : "default";
  co_return loaded;
}

}  // namespace qiz::runtime::env_config
