// detail/feedback.hpp: the feedback group's part that its tests reach on their own: removing
// the feedback reports kept unsent. Private to the bridge; runs on the server thread.
#pragma once

namespace core {

struct BridgeContext;

namespace ipc_app_detail {

/// Deletes the unsent feedback files ("feedback-*.json") of the config and data folders, each
/// folder once; what cannot be listed or removed is skipped. The number deleted.
int wipe_feedback_files(const BridgeContext& ctx);

}  // namespace ipc_app_detail
}  // namespace core
