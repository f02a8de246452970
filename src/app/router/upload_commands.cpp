#include "app/router/upload_commands.hpp"

#include "app/net/native_upload.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;

using Answer = fw::Result<fw::Json>;
using AsyncAnswer = pelto::async::Task<Answer>;
using Call = std::shared_ptr<CommandCall>;

framework::Result<std::shared_ptr<NativeUploadState>> upload_state(CommandCall& call) {
  if (auto state = call.app.try_state<NativeUploadState>()) return state;
  return std::unexpected(std::string("native upload state is not available"));
}

AsyncAnswer native_file_transfer_start(Call call) {
  auto state = upload_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto request = read_native_transfer_request(*call->args.find("request"));
  if (!request)
    co_return std::unexpected(argument_error(call->command, "request", request.error().message));
  auto started = (*state)->start(*request);
  if (!started) co_return std::unexpected(started.error());
  co_return fw::Json(nullptr);
}

AsyncAnswer native_file_transfer_write(Call call) {
  auto state = upload_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto op = (*state)->write(call->headers, call->body);
  auto written = co_await std::move(op);
  if (!written) co_return std::unexpected(written.error());
  co_return fw::Json(*written);
}

AsyncAnswer native_file_transfer_finish(Call call) {
  auto state = upload_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto op = (*state)->finish(call->args.text("uploadId"));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return native_upload_response_json(*outcome);
}

AsyncAnswer native_file_transfer_cancel(Call call) {
  auto state = upload_state(*call);
  if (!state) co_return std::unexpected(state.error());
  auto cancel = (*state)->cancel(call->args.text("uploadId"));
  co_await std::move(cancel);
  co_return fw::Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> upload_command_rows() {
  using namespace spec;
  return {
      async_row("native_file_transfer_start", {record("request", "struct NativeTransferRequest")},
                native_file_transfer_start),
      async_row("native_file_transfer_write", {}, native_file_transfer_write, true),
      async_row("native_file_transfer_finish", {text("uploadId")}, native_file_transfer_finish),
      async_row("native_file_transfer_cancel", {text("uploadId")}, native_file_transfer_cancel),
  };
}

}  // namespace pelto::app::router
