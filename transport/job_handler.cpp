// CJobHandler::Execute: the pool's call of an owner's message callback.
#include "client/cmpp_client.h"
#include "server/cmpp_server.h"
#include "transport/worker_pool.h"

// Kind 0 goes to the client, whose observer sees the record before on_message does; any other kind
// goes to the server. Without an owner or callback, nothing is called.
void CJobHandler::Execute(cmpp_workitem* item) {
  if (item->kind == 0) {
    if (!item->client) return;
    if (CCmppClientObserver* o = item->client->observer) o->on_record(item->smgtosp);
    if (item->client->on_message) item->client->on_message(item->smgtosp);
  } else if (item->server && item->server->on_message) {
    item->server->on_message(item->sptosmg);
  }
}
