#include "shim/service/task/guest_file_writer.hpp"

#include "platform/log/logger.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/task/forward.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;

constexpr auto kWriteFileTimeout = std::chrono::seconds(5);

// Logs the entry and builds its request.
sr::WriteFileRequest write_file_request(const ReplicaEntry& entry) {
  sr::WriteFileRequest request;
  if (const auto* dir = std::get_if<replica::Dir>(&entry)) {
    log::info(kServiceLogTarget, "replicate_bind_mounts: dir {} (mode {}, {}:{})", dir->path, dir->mode, dir->uid,
              dir->gid);
    request.set_path(dir->path + "/");
    request.set_mode(dir->mode);
    request.set_uid(dir->uid);
    request.set_gid(dir->gid);
    request.set_op(sr::FILE_OP_MKDIR);
  } else if (const auto* link = std::get_if<replica::Symlink>(&entry)) {
    log::info(kServiceLogTarget, "replicate_bind_mounts: symlink {} -> {}", link->path, link->target);
    request.set_path(link->path);
    request.set_symlink_target(link->target);
    request.set_op(sr::FILE_OP_WRITE);
  } else if (const auto* file = std::get_if<replica::File>(&entry)) {
    log::info(kServiceLogTarget, "replicate_bind_mounts: {} ({} bytes, mode {}, {}:{})", file->path,
              file->content.size(), file->mode, file->uid, file->gid);
    request.set_path(file->path);
    request.set_content(file->content);
    request.set_mode(file->mode);
    request.set_uid(file->uid);
    request.set_gid(file->gid);
    request.set_op(sr::FILE_OP_WRITE);
  } else {
    const auto& remove = std::get<replica::Remove>(entry);
    log::info(kServiceLogTarget, "replicate_bind_mounts: remove {}", remove.path);
    request.set_path(remove.path);
    request.set_op(sr::FILE_OP_REMOVE);
  }
  return request;
}

Awaitable<ServiceResult<void>> write_entry(std::shared_ptr<Service> service, ReplicaEntry entry) {
  auto client = co_await running_agent_client(service->shim->state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto request = write_file_request(entry);
  const protocol::Context context(std::chrono::nanoseconds(kWriteFileTimeout).count());
  auto written = co_await client->write_file(context, request);
  if (!written) co_return std::unexpected(agent_error_status(written.error()));
  co_return ServiceResult<void>{};
}

}  // namespace

GuestFileWriter guest_file_writer(std::shared_ptr<Service> service) {
  return [service = std::move(service)](ReplicaEntry entry) { return write_entry(service, std::move(entry)); };
}

}  // namespace kelvo::shim::service::task
