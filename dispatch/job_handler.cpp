// CJobHandler::Execute: the pool's call of an owner's message callback.
#include "dispatch/worker_pool.h"

void CJobHandler::Execute(cmpp_workitem* item) {
  if (item->deliver) item->deliver(*item);
}
