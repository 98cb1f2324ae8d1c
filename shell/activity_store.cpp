/*
 * Builds the page's activity message from one connection's update and keeps the store in step; a
 * missing activity or pid goes out as null, so the keys never vary.
 */
#include "shell/activity_store.h"

namespace tessaron {

Json store_rpc_activity(ActivityStore& store, const RpcActivityUpdate& update) {
  Json message = Json::object();
  message["activity"] = update.activity.value_or(Json(nullptr));
  message["pid"] = update.pid ? Json(*update.pid) : Json(nullptr);
  message["socketId"] = update.socket_id;
  if (update.activity) store.insert_or_assign(update.socket_id, message);
  else store.erase(update.socket_id);
  return message;
}

}  // namespace tessaron
